#!/usr/bin/env bash
# Starts the services the tests use: test-services.sh start DB_FOLDER
# Firebird on 127.0.0.1:3050 (and, with printing, a CUPS spooler with test queues).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
folder=${2:-/var/tmp/tms-test}
"$here/firebird-start.sh"
mkdir -p "$folder"
chown firebird:firebird "$folder" 2>/dev/null || chmod 0777 "$folder"
# Print queues of the tests: four that keep their jobs as files, one that rejects jobs.
"$here/cups-start.sh" Cozinha Bar Grelha Caixa Rejeita
cupsreject Rejeita
