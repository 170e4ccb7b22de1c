#!/usr/bin/env bash
# Builds, starts the server on a benchmark database and measures it with wrk beside
# reference servers (the menu and table reads beside one that reads the database and
# answers the same bytes, bench/compare-reference.sh) and the bare database client.
# Prints figures; fails on nothing but a broken set-up. Usage: bench/run.sh [seconds per run, default 5]
# [all|http|orders|screens] ("http": only the trivial call against the reference
# servers; "orders": only the order intake and the ticket queue; "screens": only the
# kitchen screens). ROUNDS: rounds per order cell (default 5).
# TMS_BENCH_CONNECTIONS: the servers' database connections (default 16, as the references have).
# TMS_BENCH_BASE: a build folder of another version whose ticket render is measured beside.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
section=${2:-all}
build=$root/build
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target TovakMobileServer reference_server bench_db_bare bench_printing \
  bench_db_primary_key bench_ticket_queue bench_direct_printer bench_settings bench_screens >/dev/null
source "$root/bench/server.sh"
port=$port_base reference_port=$((port_base + 1)) async_port=$((port_base + 2))
screens_port=$((port_base + 3)) reading_port=$((port_base + 4))
auth="Basic $(printf 'TovakMobile:Rw7pLx2NcZq4VbTs9K' | base64)"
api=/datasnap/rest/TTovakMobileServer
declare -A rps
# measure NAME CONNECTIONS URL [wrk args...]: requests/s and latency percentiles
measure() {
  local name=$1 c=$2 url=$3; shift 3
  local out
  out=$(wrk -t "${wrk_threads:-$(( c < 2 ? 1 : 2 ))}" -c "$c" -d "${secs}s" --latency "$url" "$@")
  local r p50 p99
  r=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  rps[$name/$c]=$r
  printf '%-44s c=%-3s %10s req/s  p50 %8s  p99 %8s' "$name" "$c" "$r" "$p50" "$p99"
  # An answer that is not a success is no measure of the call: said on the line.
  awk '/Non-2xx/ {printf "  NOT MEASURED: %s answers not 2xx", $NF} END {print ""}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The kitchen screens: 50 event streams of one station fed by the orders (printer 1
# shows there and prints), on a server of their own.
screens_bench() {
  if [ -n "${server:-}" ]; then kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; fi
  [ -n "${work:-}" ] && rm -rf "$work"
  bench_extra_settings=$'ChaveTelas=bench\n[TELAS]\nCozinha=Cozinha'
  bench_server_start screens $screens_port Impressora1=Cozinha Impressora2=Bar AgruparItensPedido=1
  bench_extra_settings=
  # 200 streams: 256 per address at most.
  echo "== Kitchen screens: memory of idle streams (no ticket open) =="
  "$build/bench/bench_screens" memory $screens_port bench 200 $server
  echo "== Kitchen screens: from the order's answer to its event on each of 50 streams =="
  "$build/bench/bench_screens" latency $screens_port bench 50 300 20000
  echo "== Kitchen screens: memory of idle streams (300 tickets open, each stream got them all) =="
  "$build/bench/bench_screens" memory $screens_port bench 200 $server
  echo "== Kitchen screens: orders/s without and with 50 streams open (rounds alternate) =="
  local table=30000 hold
  for round in $(seq "${ROUNDS:-3}"); do
    wrk_threads=4 measure "orders, no screens" 4 "http://127.0.0.1:$screens_port$api/Comanda" \
      -s "$root/bench/wrk/order.lua" -- "$auth" distinct $table
    table=$((table + 100))
    "$build/bench/bench_screens" hold $screens_port bench 50 >"$work/hold.out" &
    hold=$!
    for _ in $(seq 200); do grep -q ready "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
    wrk_threads=4 measure "orders, 50 screens connected" 4 "http://127.0.0.1:$screens_port$api/Comanda" \
      -s "$root/bench/wrk/order.lua" -- "$auth" distinct $table
    table=$((table + 100))
    kill $hold; wait $hold 2>/dev/null || true
    echo "  ratio with/without screens: $(ratio "${rps["orders, 50 screens connected/4"]}" "${rps["orders, no screens/4"]}")"
  done
}
# Ends what the run started, a server paused for the bare client too, and removes its
# folder, whatever failed (a killed server's status must not end the handler early).
cleanup() {
  set +e
  for p in ${server:-} ${reference:-} ${reference_async:-} ${reference_reads:-}; do
    kill -CONT "$p" 2>/dev/null
    kill "$p" 2>/dev/null
  done
  [ -n "${server:-}" ] && wait "$server" 2>/dev/null
  rm -rf "$work"
}
if [ "$section" = screens ]; then
  trap cleanup EXIT
  screens_bench
  exit 0
fi

bench_server_start bench $port Impressora1=Cozinha Impressora2=Bar ImpressoraPrevia=Caixa \
  AgruparItensPedido=1
"$build/bench/reference_server" $reference_port threads &
reference=$!
"$build/bench/reference_server" $async_port async &
reference_async=$!
# The reading reference: the menu and table reads answered as the server answers them
# (bench/compare-reference.sh checks it), with the least work.
"$build/bench/reference_server" $reading_port reads "$db" &
reference_reads=$!
trap cleanup EXIT
# The references need a moment to listen.
for p in $reference_port $async_port $reading_port; do
  for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/$p) 2>/dev/null && break; sleep 0.05; done
done

if [ "$section" != orders ]; then
# "Session reused": a session opened once, then presented on every call as the app
# does. wrk sends it as a fixed header: a script run for every request and answer
# would cost the client more than in the references' runs, which have none.
session=$(curl -s -D - -o /dev/null -H "Authorization: $auth" "http://127.0.0.1:$port$api/GetComandaFinal" |
  tr -d '\r' | sed -n 's/^Pragma: dssession=\([^,]*\).*/\1/ip')
[ -n "$session" ] || { echo "the server gave no session" >&2; exit 1; }
echo "== GetMaximoComandas (keep-alive) =="
for c in 1 16 64; do
  measure "server, session reused" $c "http://127.0.0.1:$port$api/GetMaximoComandas" \
    -H "Pragma: dssession=$session"
  measure "server, credentials every call" $c "http://127.0.0.1:$port$api/GetMaximoComandas" -H "Authorization: $auth"
  measure "reference, thread per connection" $c "http://127.0.0.1:$reference_port$api/GetMaximoComandas"
  measure "reference, asynchronous" $c "http://127.0.0.1:$async_port$api/GetMaximoComandas"
  # Against the faster of the two references.
  best=$(awk -v a="${rps["reference, thread per connection/$c"]}" -v b="${rps["reference, asynchronous/$c"]}" \
    'BEGIN { print (a > b ? a : b) }')
  echo "  ratio server/faster reference at c=$c: session $(ratio "${rps["server, session reused/$c"]}" "$best")," \
       "credentials $(ratio "${rps["server, credentials every call/$c"]}" "$best")"
done
[ "$section" = http ] && exit 0

echo "== Menu and table reads, beside the reading reference and the bare client =="
# Each read on the server and then on the reading reference, so that the two see the
# machine alike; the session is presented to both.
for c in 1 16; do
  for call in "ListarProdutosGrupo (40 products)|ListarProdutosGrupo/90" "GetComanda (20 lines)|GetComanda/20"; do
    name=${call%%|*}
    measure "$name" $c "http://127.0.0.1:$port$api/${call#*|}" -H "Pragma: dssession=$session"
    measure "$name, reading reference" $c "http://127.0.0.1:$reading_port$api/${call#*|}" \
      -H "Pragma: dssession=$session"
  done
done
# The bare client reads as the server does, in a read-only transaction kept open, and
# also in a read-write transaction started and committed for each read (for the
# record: it speaks no HTTP and writes no JSON).
for mode in produtos comanda; do
  key=$([ $mode = produtos ] && echo "ListarProdutosGrupo (40 products)" || echo "GetComanda (20 lines)")
  for variant in $mode $mode-own-transaction; do
    bare=$("$build/bench/bench_db_bare" "$db" $variant 1 "$secs")
    echo "$bare"
    b=$(awk '{print $(NF-7)}' <<<"$bare")
    echo "  ratio server/bare: c=1 $(ratio "${rps["$key/1"]}" "$b"), c=16 $(ratio "${rps["$key/16"]}" "$b")"
  done
done
against_reading() { ratio "${rps["$1/$2"]}" "${rps["$1, reading reference/$2"]}"; }
lpg="ListarProdutosGrupo (40 products)" gc="GetComanda (20 lines)"
echo "ratio server/reading reference:" \
  "ListarProdutosGrupo c=1 $(against_reading "$lpg" 1) c=16 $(against_reading "$lpg" 16)," \
  "GetComanda c=1 $(against_reading "$gc" 1) c=16 $(against_reading "$gc" 16)"

fi

echo "== POST Comanda: 3 lines x 2 add-ons (printers 1 and 2), grouped, one transaction =="
# One connection per wrk thread, so each waiter of "distinct" has a table of its own.
# Every run starts on tables no earlier run has used (a tab of thousands of lines is
# no restaurant's), the server's and the bare client's alike.
# Each cell is measured in rounds (ROUNDS, default 5) of a server run and then a bare
# run; its ratio is the median of the rounds' ratios. The machine's speed drifts by
# a fifth within minutes, so only runs made seconds apart compare.
# Each round starts a server with an empty ticket queue, so that rounds are alike: a
# round leaves minutes of tickets to print (the printers take fewer a second than the
# orders give), which would print during the next. A second of orders on tables of
# their own opens its database connections and prepares their statements, as the bare
# client does before its clock starts; the round starts once their tickets are out.
first_table=1000
rounds=${ROUNDS:-5}
# Waits until the server has no ticket waiting and the spooler no job.
tickets_out() {
  local left
  for _ in $(seq 600); do
    left=$(curl -s -H "Authorization: $auth" "http://127.0.0.1:$port/metrics" |
      awk '/^tms_tickets_waiting|^tms_cups_jobs/ {n += $2} END {print n + 0}')
    [ "$left" = 0 ] && return
    sleep 0.2
  done
}
for mode in distinct same; do
  for c in 1 4 8; do
    ratios=()
    for round in $(seq "$rounds"); do
      bench_server_restart
      wrk -t 8 -c 8 -d 1s -s "$root/bench/wrk/order.lua" "http://127.0.0.1:$port$api/Comanda" \
        -- "$auth" distinct $first_table >/dev/null
      first_table=$((first_table + 100))
      tickets_out
      wrk_threads=$c measure "orders, $mode tables" $c "http://127.0.0.1:$port$api/Comanda" \
        -s "$root/bench/wrk/order.lua" -- "$auth" $mode $first_table
      first_table=$((first_table + 100))
      # The bare client right after, so both see the machine alike: the server paused
      # (its printing thread would print the waiting tickets meanwhile), the spooler idle.
      kill -STOP $server
      for _ in $(seq 100); do [ -z "$(lpstat -o 2>/dev/null)" ] && break; sleep 0.1; done
      bare=$("$build/bench/bench_db_bare" "$db" orders-$mode $c "$secs" $first_table)
      first_table=$((first_table + 100))
      kill -CONT $server
      echo "$bare"
      ratios+=("$(ratio "${rps["orders, $mode tables/$c"]}" "$(awk '{print $5}' <<<"$bare")")")
    done
    echo "  ratio server/bare, $mode tables, c=$c: median $(printf '%s\n' "${ratios[@]}" | sort -n |
      awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}') of ${ratios[*]}"
  done
done
# The rest stays in the server's journal; the queue benchmark gets the machine.
kill -9 $server 2>/dev/null; wait $server 2>/dev/null || true
echo "  the server's journal, with tickets left and space written ahead:" \
  "$(wc -c < "$work/TicketQueue/tickets.journal") bytes"
for _ in $(seq 600); do [ -z "$(lpstat -o 2>/dev/null)" ] && break; sleep 0.2; done
echo "== Ticket queue (journal cost per order; drain against the spooler alone, 5 rounds of 200) =="
"$build/bench/bench_ticket_queue" "$work/TovakMobileServer.INI" 200
echo "== Direct printer (emulator) against a CUPS raw queue, same run; ESC/POS render time =="
"$build/bench/bench_direct_printer" "$work/TovakMobileServer.INI" 200

if [ "$section" = all ]; then
echo "== Printing: PDF to a capture queue, ESC/POS to a socket queue =="
"$build/bench/bench_printing" "$work/TovakMobileServer.INI" 200 | tee "$work/printing.out"
# TMS_BENCH_BASE: another build folder, whose render runs right after (the same run).
if [ -n "${TMS_BENCH_BASE:-}" ]; then
  echo "== Printing, the build in $TMS_BENCH_BASE =="
  "$TMS_BENCH_BASE/bench/bench_printing" "$work/TovakMobileServer.INI" 200 | tee "$work/printing-base.out"
  median() { awk -v w="$1" 'index($0, w) { for (i = 1; i < NF; i++) if ($i == "median") print $(i + 1) }' "$2" | head -1; }
  for what in "render only, PDF" "render only, ESC/POS"; do
    echo "  $what: median $(median "$what" "$work/printing.out") ms against $(median "$what" "$work/printing-base.out") ms," \
      "$(awk -v a="$(median "$what" "$work/printing.out")" -v b="$(median "$what" "$work/printing-base.out")" \
        'BEGIN { if (b > 0) printf "%.0f %% faster", (1 - a / b) * 100; else print "n/a" }')"
  done
fi
echo "== Connection layer =="
"$build/bench/bench_db_primary_key" "$db" 5000
echo "== Settings =="
"$build/bench/bench_settings"
# Last: it starts a server of its own, with settings and a database of its own.
screens_bench
fi
