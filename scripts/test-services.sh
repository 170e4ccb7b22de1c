#!/usr/bin/env bash
# Starts the services the tests use: test-services.sh start
# Firebird on 127.0.0.1:3050 with the test databases' user, and this checkout's own
# CUPS scheduler with the test queues (scripts/env.sh says where).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
"$here/firebird-start.sh"
mkdir -p "$TMS_ENV_DIR/db"
chown firebird:firebird "$TMS_ENV_DIR/db" 2>/dev/null || chmod 0777 "$TMS_ENV_DIR/db"
# Print queues of the tests: four that keep their jobs as files, one that rejects jobs.
"$here/cups-start.sh" Cozinha Bar Grelha Caixa Rejeita
cupsreject Rejeita
