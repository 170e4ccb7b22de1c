#!/usr/bin/env bash
# Starts the server on the demo database: Firebird, the demo database (made once,
# kept afterwards), the demo settings next to the executable, then the server in
# the foreground (Ctrl+C stops it). Usage: demo.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
source "$here/env.sh"
db=/var/tmp/tms-demo/demo.fdb

"$here/firebird-start.sh"
if [ ! -f "$db" ]; then
  "$here/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" "$root/tests/fixtures/seed-demo.sql"
fi
if [ -x "$here/cups-start.sh" ]; then "$here/cups-start.sh" Cozinha Bar Grelha Caixa; fi

ini="$build/TovakMobileServer.INI"
if [ ! -f "$ini" ]; then
  cat > "$ini" <<INI
[CONEXAO_LOCAL]
ip=127.0.0.1
porta=3050
caminho=$db
usuario=$TMS_DB_USER
senha=$TMS_DB_PASSWORD

[RESTAURANTE]
Impressora1=Cozinha
Impressora2=Bar
Impressora3=Grelha
ImpressoraPrevia=Caixa
ModeloCozinha=1-Padrão
LarguraBobina=80
AgruparItensPedido=1

[SERVIDOR_MOBILE]
empresa=1
Porta=8080
INI
fi
echo "Demo server on http://localhost:8080/datasnap/rest/TTovakMobileServer/ (settings: $ini)"
echo "Printed jobs: $TMS_PRINT_DIR/<queue>/ (queues of the spooler on $CUPS_SERVER)"
if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -u)}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
exec "$build/TovakMobileServer"
