#!/usr/bin/env bash
# Renders the four ticket models and the bill from the demo menu to docs/*.png.
# Usage: render-samples.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
source "$here/env.sh"
db=/var/tmp/tms-samples/samples.fdb
"$here/firebird-start.sh"
"$here/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" "$root/tests/fixtures/seed-demo.sql" \
  "$root/tests/fixtures/samples.sql"
ini=$(mktemp --suffix=.INI)
trap 'rm -f "$ini"' EXIT
printf '[CONEXAO_LOCAL]\nip=127.0.0.1\ncaminho=%s\nusuario=%s\nsenha=%s\n[RESTAURANTE]\nAgruparItensPedido=1\nLarguraBobina=80\n' "$db" "$TMS_DB_USER" "$TMS_DB_PASSWORD" > "$ini"
LC_ALL=pt_BR.UTF-8 "$build/src/render_samples" "$ini" "$root/docs" 12
rm -rf "$root/docs/ServerLogs"
