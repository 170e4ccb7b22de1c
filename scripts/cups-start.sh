#!/usr/bin/env bash
# Starts the CUPS spooler on 127.0.0.1:631 without systemd and creates raw print
# queues whose jobs are kept as files: cups-start.sh QUEUE [QUEUE ...]
# Each job of queue Q lands in $TMS_PRINT_DIR/Q/<job>.pdf (default
# /var/spool/tms-print) with its title in <job>.title. Idempotent (a queue of the
# same name with another device is made again); needs root.
set -euo pipefail
out=${TMS_PRINT_DIR:-/var/spool/tms-print}
conf=/etc/cups/cupsd.conf
backend_dir=$(cups-config --serverbin)/backend

mkdir -p "$out" && chmod 0777 "$out"
# Loopback only, no browsing, no web interface. The last 500 jobs stay listed (the
# tests read titles from there); their files go once printed, so the spooler's
# work per job does not grow with the jobs of earlier runs.
want_conf='# tms-print
Listen 127.0.0.1:631
Listen /run/cups/cups.sock
Browsing No
WebInterface No
LogLevel warn
MaxJobs 500
PreserveJobHistory Yes
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>'
running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }
if [ "$(cat "$conf" 2>/dev/null)" != "$want_conf" ]; then
  printf '%s\n' "$want_conf" > "$conf"
  # A scheduler started with other settings starts again below.
  if pkill -x cupsd; then
    for _ in $(seq 100); do pgrep -x cupsd >/dev/null || break; sleep 0.05; done
  fi
fi

# The capture backend (tmscapture.c), built for this capture folder. Mode 0700: CUPS
# runs it as root.
here=$(cd "$(dirname "$0")" && pwd)
cc -O2 -Wall -Werror -DCAPTURE_DIR="\"$out\"" -o "$backend_dir/tmscapture.new" "$here/tmscapture.c"
chmod 0700 "$backend_dir/tmscapture.new"
mv "$backend_dir/tmscapture.new" "$backend_dir/tmscapture"

if ! running; then
  mkdir -p /run/cups
  cupsd
  for _ in $(seq 100); do running && break; sleep 0.05; done
  running || { echo "cups-start: the scheduler did not start" >&2; exit 1; }
fi

# A queue of the same name that sends its jobs elsewhere would capture nothing:
# such a queue is removed and made again.
device_of() { lpstat -v "$1" 2>/dev/null | sed -n "s/^device for $1: //p"; }
for q in "$@"; do
  want="tmscapture:/$q"
  if [ "$(device_of "$q")" != "$want" ]; then
    if lpstat -p "$q" >/dev/null 2>&1; then lpadmin -x "$q"; fi
    lpadmin -p "$q" -E -v "$want"
    [ "$(device_of "$q")" = "$want" ] || { echo "cups-start: queue $q has no capture device" >&2; exit 1; }
  fi
  cupsenable "$q"
  cupsaccept "$q"
done
