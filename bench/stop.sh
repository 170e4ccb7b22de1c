#!/usr/bin/env bash
# How long a stop (SIGTERM) takes with thousands of tickets held in the journal: the
# kitchen and bar queues stopped in CUPS (their printers are down, with no backup, so
# the tickets wait in the journal), orders posted for a few seconds; then SIGTERM,
# a start on that journal, SIGTERM right after it answers, and the same with a
# spooler that never answers. Prints figures; fails on nothing but a broken set-up.
# Usage: bench/stop.sh [seconds of orders, default 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
build=$root/build
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target TovakMobileServer >/dev/null
source "$root/bench/server.sh"
port=$((port_base + 9))
bench_server_start stop $port Impressora1=Cozinha Impressora2=Bar AgruparItensPedido=1
silent_port=18095
silent=
cleanup() {
  kill $server $silent 2>/dev/null || true
  wait $server 2>/dev/null || true
  cupsenable Cozinha Bar
  cancel -a Cozinha Bar 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cupsdisable Cozinha Bar
auth="Basic $(printf 'TovakMobile:Rw7pLx2NcZq4VbTs9K' | base64)"
api=/datasnap/rest/TTovakMobileServer
held() {
  curl -sf -u TovakMobile:Rw7pLx2NcZq4VbTs9K "http://127.0.0.1:$port/metrics" |
    awk '/^tms_tickets_waiting\{/ {n += $2} END {print n + 0}'
}
# stop_time LABEL: SIGTERM to the server, and the time until it is gone.
stop_time() {
  local t0 t1
  t0=$(date +%s.%N)
  kill -TERM $server
  wait $server || true
  t1=$(date +%s.%N)
  printf '%-58s %6.2f s\n' "$1" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
}
# start_time: a start on the journal left, until the server answers.
start_time() {
  local t0 t1
  t0=$(date +%s.%N)
  bench_server_launch
  t1=$(date +%s.%N)
  printf '%-58s %6.2f s\n' "start on that journal, until it answers" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
}

wrk -t 4 -c 8 -d "${secs}s" -s "$root/bench/wrk/order.lua" "http://127.0.0.1:$port$api/Comanda" \
  -- "$auth" distinct 5000 | awk '/Requests\/sec/ {print "orders/s while the printers are down: " $2}'
echo "tickets held: $(held), journal: $(wc -c < "$work/TicketQueue/tickets.journal") bytes"
stop_time "stop with the tickets held (spooler answers)"
start_time
echo "tickets held: $(held)"
stop_time "stop right after that start"
start_time
sleep 10
stop_time "stop 10 s after a start"

python3 "$root/bench/silent_spooler.py" $silent_port &
silent=$!
for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/$silent_port) 2>/dev/null && break; sleep 0.05; done
CUPS_SERVER=127.0.0.1:$silent_port start_time
stop_time "stop right after a start, spooler that never answers"
CUPS_SERVER=127.0.0.1:$silent_port start_time
sleep 10
stop_time "stop 10 s after a start, spooler that never answers"
