# Sourced by the scripts: where this checkout's private services and files live, so
# that the tests and the demo never touch the machine's own spooler, queues or
# Firebird users, and two checkouts on one machine never share them.
#   TMS_ENV_DIR       /var/tmp/tms-<first 8 hex of the MD5 of the checkout's real path>
#   TMS_CUPS_PORT     the private cupsd's port (20000 + the first 4 hex of that MD5 % 20000)
#   CUPS_SERVER       127.0.0.1:$TMS_CUPS_PORT, for libcups, lp, lpstat and lpadmin
#   TMS_PRINT_DIR     where the capture queues keep their jobs
#   TMS_DB_USER, TMS_DB_PASSWORD   the Firebird user that owns the test and demo databases
# tests/CMakeLists.txt computes the same folder and port for ctest: keep them alike.
# Any of them may be set beforehand to override it.
tms_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
tms_hash=$(printf %s "$tms_root" | md5sum | cut -c1-8)
export TMS_ENV_DIR=${TMS_ENV_DIR:-/var/tmp/tms-$tms_hash}
export TMS_CUPS_PORT=${TMS_CUPS_PORT:-$((0x${tms_hash:0:4} % 20000 + 20000))}
export CUPS_SERVER=${CUPS_SERVER:-127.0.0.1:$TMS_CUPS_PORT}
export TMS_PRINT_DIR=${TMS_PRINT_DIR:-$TMS_ENV_DIR/print}
export TMS_DB_USER=${TMS_DB_USER:-TMS_LOCAL}
export TMS_DB_PASSWORD=${TMS_DB_PASSWORD:-tms-local-only}
