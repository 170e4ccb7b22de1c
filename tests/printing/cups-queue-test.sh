#!/usr/bin/env bash
# A test queue that points at another device is made again by cups-start.sh, and
# its jobs are captured afterwards. Uses a queue of its own and removes it at the end.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
q=TmsQueueCheck
source "$scripts/env.sh"
out=$TMS_PRINT_DIR
trap 'lpadmin -x "$q" 2>/dev/null || true; rm -rf "${out:?}/$q"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$scripts/cups-start.sh" "$q"
lpadmin -p "$q" -v "ipp://127.0.0.1:9/printers/elsewhere"
lpstat -v "$q" | grep -q "ipp://127.0.0.1:9" || fail "could not point the queue elsewhere"

"$scripts/cups-start.sh" "$q"
device=$(lpstat -v "$q")
[ "$device" = "device for $q: tmscapture:/$q" ] || fail "device after start: $device"

rm -rf "${out:?}/$q"
printf 'captured' > "${TMPDIR:-/tmp}/tms-queue-check.txt"
lp -d "$q" -o raw -t "queue check" "${TMPDIR:-/tmp}/tms-queue-check.txt" >/dev/null
rm -f "${TMPDIR:-/tmp}/tms-queue-check.txt"
for _ in $(seq 100); do
  compgen -G "$out/$q/*.pdf" >/dev/null && break
  sleep 0.1
done
compgen -G "$out/$q/*.pdf" >/dev/null || fail "no job captured in $out/$q"
[ "$(cat "$out/$q"/*.pdf)" = "captured" ] || fail "captured job differs"
[ "$(cat "$out/$q"/*.title)" = "queue check" ] || fail "job title differs"
echo "ok: queue $q captures again"
