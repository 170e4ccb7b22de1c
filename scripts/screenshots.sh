#!/usr/bin/env bash
# Pictures of the status window (connected and not, a misspelt queue) and both pages of the settings dialog, taken
# on a virtual display (xvfb-run), into docs/. Usage: screenshots.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
source "$here/env.sh"
db=/var/tmp/tms-samples/screens.fdb
"$here/firebird-start.sh"
"$here/cups-start.sh" Cozinha Bar Grelha Caixa >/dev/null
"$here/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" "$root/tests/fixtures/seed-demo.sql"
ini=$(mktemp --suffix=.INI)
trap 'rm -f "$ini"' EXIT
printf '[CONEXAO_LOCAL]\nip=127.0.0.1\nporta=3050\ncaminho=%s\nusuario=%s\nsenha=%s\n[RESTAURANTE]\nImpressora1=Cozinha\nImpressora2=Bar\nImpressoraPrevia=Caixa\nReservaImpressora1=Grelha\nAgruparItensPedido=1\nmargemleft=0,3\n[SERVIDOR_MOBILE]\nChaveTelas=demo-7Qk2\n[TELAS]\nCozinha=Cozinha\nBar=Bar\n' "$db" "$TMS_DB_USER" "$TMS_DB_PASSWORD" > "$ini"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-$(id -u)}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
LC_ALL=pt_BR.UTF-8 xvfb-run -a -s "-screen 0 1024x768x24" "$build/src/screenshots" "$ini" "$root/docs"
# The status page as a phone shows it, read in headless chromium by its test.
TMS_STATUS_PICTURE="$root/docs/status-page.png" "$build/tests/service_tests" \
  --gtest_filter='MonitoringTest.StatusPageInChromium*'
# A station's speed page on a week of bumps, taken by its browser test.
TMS_SPEED_PICTURE="$root/docs/speed-page.png" "$build/tests/service_tests" \
  --gtest_filter='ScreensHttpTest.SpeedPageInChromium'
# A kitchen screen with many cards, the same on a phone, and the pass, taken by its browser test.
TMS_KITCHEN_PICTURE="$root/docs/kitchen-display.png" "$build/tests/process_tests" \
  --gtest_filter='KitchenDisplayWeb.*'
