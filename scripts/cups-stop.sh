#!/usr/bin/env bash
# Stops this checkout's own CUPS scheduler (scripts/cups-start.sh), found by its port,
# and waits until it is gone; the machine's own cupsd and other checkouts' are left
# running. The tests use it to take the spooler away. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
pid_of() { ss -Hltnp "( sport = :$TMS_CUPS_PORT )" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
pid=$(pid_of)
[ -n "$pid" ] || exit 0
kill "$pid"
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
echo "cups-stop: the scheduler on $CUPS_SERVER (pid $pid) did not stop" >&2
exit 1
