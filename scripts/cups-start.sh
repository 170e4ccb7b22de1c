#!/usr/bin/env bash
# Starts this checkout's own CUPS scheduler (beside the machine's, never touching its
# configuration, queues or jobs) and creates raw print queues whose jobs are kept as
# files: cups-start.sh QUEUE [QUEUE ...]
# The scheduler lives in $TMS_ENV_DIR/cups and listens on $CUPS_SERVER only
# (scripts/env.sh); each job of queue Q lands in $TMS_PRINT_DIR/Q/<job>.pdf with its
# title in <job>.title; with TMS_PRINT_KEEP=N only each queue's last N jobs are kept
# (the demo's bound; the tests keep every job). Idempotent (a queue of the same name
# with another device is made again); needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
dir=$TMS_ENV_DIR/cups
out=$TMS_PRINT_DIR
system_bin=$(cups-config --serverbin)

mkdir -p "$dir"/{spool,cache,state,tmp,log} "$out"
chmod 0755 "$TMS_ENV_DIR" "$dir"
chmod 0710 "$dir/spool" && chown root:lp "$dir/spool"
chmod 0777 "$out"

# The scheduler runs its programs from ServerBin: the system's filters and backends
# (socket, usb... for real printers), plus the capture backend built for this folder.
# Mode 0700 and owned by root: CUPS runs it as root.
bin=$dir/serverbin
mkdir -p "$bin/backend"
for sub in "$system_bin"/*; do
  [ "$(basename "$sub")" = backend ] || ln -sfn "$sub" "$bin/$(basename "$sub")"
done
for b in "$system_bin"/backend/*; do ln -sfn "$b" "$bin/backend/$(basename "$b")"; done
keep=${TMS_PRINT_KEEP:-0}
[[ $keep =~ ^[0-9]+$ ]] || { echo "cups-start: TMS_PRINT_KEEP must be a number" >&2; exit 2; }
cc -O2 -Wall -Werror -DCAPTURE_DIR="\"$out\"" -DCAPTURE_KEEP="$keep" -o "$bin/backend/tmscapture.new" "$here/tmscapture.c"
chmod 0700 "$bin/backend/tmscapture.new"
mv "$bin/backend/tmscapture.new" "$bin/backend/tmscapture"

# Loopback only, no browsing, no web interface. The last 500 jobs stay listed (the
# tests read titles from there); their files go once printed, so the spooler's work
# per job does not grow with the jobs of earlier runs.
cat > "$dir/cupsd.conf.new" <<CONF
Listen 127.0.0.1:$TMS_CUPS_PORT
Listen $dir/cups.sock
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
</Policy>
CONF
cat > "$dir/cups-files.conf.new" <<CONF
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
ServerBin $bin
DataDir /usr/share/cups
SystemGroup root lpadmin
CONF

pid_of() { ss -Hltnp "( sport = :$TMS_CUPS_PORT )" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -n 1; }
running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }
changed=0
for f in cupsd.conf cups-files.conf; do
  if cmp -s "$dir/$f.new" "$dir/$f"; then rm "$dir/$f.new"; else mv "$dir/$f.new" "$dir/$f"; changed=1; fi
done
chmod 0644 "$dir/cupsd.conf" "$dir/cups-files.conf"
if ((changed)) && pid=$(pid_of) && [ -n "$pid" ]; then
  # A scheduler started with other settings starts again below.
  kill "$pid"
  for _ in $(seq 100); do [ -z "$(pid_of)" ] && break; sleep 0.05; done
fi
if ! running; then
  cupsd -c "$dir/cupsd.conf" -s "$dir/cups-files.conf"
  for _ in $(seq 100); do running && break; sleep 0.05; done
  running || { echo "cups-start: the scheduler on $CUPS_SERVER did not start (see $dir/log/error_log)" >&2; exit 1; }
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
