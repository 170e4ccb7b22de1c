#!/usr/bin/env bash
# The include check (scripts/check-includes.sh) on small source trees, one include each:
# it passes what goes down the layers and fails, naming file and line, on what does not.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/scripts/check-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# file | the line in it | expected: ok, or the report line
while IFS='|' read -r file text expected; do
  [[ -z $file ]] && continue
  rm -rf "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '#pragma once\n%s\n' "$text" >"$work/src/$file"
  if out=$("$check" "$work/src" 2>/dev/null); then got=ok; else got=$out; fi
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $file with '$text': expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
done <<'CASES'
shell/MainServer.cpp|#include "service/ServerStatus.h"|ok
service/ScreensHttp.cpp|#include "display/KitchenScreens.h"|ok
printing/TicketQueue.h|#include "tickets/TicketJournal.h"|ok
printing/layouts/RelConta.cpp|#include "model/PedidoClass.h"|ok
model/PedidoClass.cpp|#include "model/ObjectDocument.h"|ok
service/Metrics.cpp|#include <boost/beast/http.hpp>|ok
data/FbDatabase.h|#include "firebird/Interface.h"|ok
display/KitchenScreens.h|#include "printing/TicketDestination.h"|display/KitchenScreens.h:2: #include "printing/TicketDestination.h"
printing/PrintSink.cpp|#include "display/KitchenScreens.h"|printing/PrintSink.cpp:2: #include "display/KitchenScreens.h"
tickets/TicketJournal.h|#include "printing/TicketLine.h"|tickets/TicketJournal.h:2: #include "printing/TicketLine.h"
base/Text.cpp|  #  include "settings/ConfigIni.h"|base/Text.cpp:2: #  include "settings/ConfigIni.h"
printing/layouts/TicketBands.cpp|#include "service/Sessions.h"|printing/layouts/TicketBands.cpp:2: #include "service/Sessions.h"
model/GarcomClass.cpp|#include "shell/MainServer.h"|model/GarcomClass.cpp:2: #include "shell/MainServer.h"
CASES

# Every offending line is named, not only the first.
rm -rf "$work/src"
mkdir -p "$work/src/data" "$work/src/settings"
printf '#include "model/A.h"\n#include "base/B.h"\n#include "service/C.h"\n' >"$work/src/data/X.cpp"
printf '#include "data/D.h"\n' >"$work/src/settings/Y.h"
expected='data/X.cpp:1: #include "model/A.h"
data/X.cpp:3: #include "service/C.h"
settings/Y.h:1: #include "data/D.h"'
if got=$("$check" "$work/src" 2>/dev/null) || [[ $got != "$expected" ]]; then
  echo "FAIL: several offending lines: got '$got'"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "include check: all cases as expected"
exit $((failures > 0))
