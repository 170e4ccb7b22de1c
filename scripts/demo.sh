#!/usr/bin/env bash
# Starts the server on the demo restaurant, as a restaurant runs it: Firebird, this
# checkout's own demo database (made once, kept afterwards), its own print queues, a
# free port, the Brazilian money format, one kitchen screen; then the server in the
# foreground (Ctrl+C stops it). Prints where everything is and a first call to try.
# Usage: demo.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
source "$here/env.sh"
demo=$TMS_ENV_DIR/demo
db=$demo/demo.fdb
api=datasnap/rest/TTovakMobileServer
user=TovakMobile password=Rw7pLx2NcZq4VbTs9K # the app's built-in credentials

[ -x "$build/TovakMobileServer" ] || { echo "demo: no server in $build (build it first)" >&2; exit 1; }
"$here/firebird-start.sh"
if [ ! -f "$db" ]; then
  "$here/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" "$root/tests/fixtures/seed-demo.sql"
fi
# The capture queues keep the last 200 jobs each, so a demo left running stays small.
TMS_PRINT_KEEP=200 "$here/cups-start.sh" Cozinha Bar Grelha Caixa

# 8080 as a restaurant uses, unless taken (another checkout's demo): then the next free
# one, else one below the ports the system gives outgoing connections.
listening() { [ -n "$(ss -Hltn "( sport = :$1 )" 2>/dev/null)" ]; }
port=
for p in $(seq 8080 8099); do listening "$p" || { port=$p; break; }; done
if [ -z "$port" ]; then
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while [ -z "$port" ] || listening "$port"; do port=$((20000 + RANDOM % (low - 20000))); done
fi

# The screens' key is made once, so a screen's link stays valid across starts.
mkdir -p "$demo"
[ -s "$demo/chave-telas" ] || od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$demo/chave-telas"
key=$(cat "$demo/chave-telas")

# The demo's settings, written at each start (the port may differ).
ini=$build/TovakMobileServer.INI
cat >"$ini" <<INI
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
Porta=$port
ChaveTelas=$key

[TELAS]
Cozinha=Cozinha
INI

base=http://localhost:$port
cat <<TEXT
Demo server: $base/$api/
  app's credentials: $user / $password; waiters (code, password): 1 ANA 1234, 2 BRUNO 4321, 3 CAIXA 0000
  first call:     curl -u $user:$password $base/$api/ListarGrupos
  status page:    $base/status (same credentials)
  kitchen screen: $base/telas/Cozinha?chave=$key
Settings (written at each start): $ini
Database (made once, kept; delete it to start afresh): $db
Printed jobs: $TMS_PRINT_DIR/<queue>/ (the last 200 of each queue of the spooler on $CUPS_SERVER)
Server log: $build/ServerLogs/
TEXT
# Money and numbers in the Brazilian format, as the installed service sends them.
export LC_ALL=pt_BR.UTF-8
if [ -z "${DISPLAY:-}" ]; then export QT_QPA_PLATFORM=offscreen; fi
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -u)}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
exec "$build/TovakMobileServer"
