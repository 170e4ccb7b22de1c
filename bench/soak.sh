#!/usr/bin/env bash
# Soak: mixed load on the server for a while (default 10 minutes) with 1000 idle
# connections held, printing the server's resident memory each minute and its growth
# after the first minute. Usage: bench/soak.sh [minutes, default 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
build=$root/build
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target TovakMobileServer >/dev/null
source "$root/bench/server.sh"
port=$((port_base + 9))
bench_server_start soak $port Impressora1=Cozinha ImpressoraPrevia=Caixa
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT

python3 "$root/bench/hold_idle.py" $port 1000 &
pids+=($!)
auth="Basic $(printf 'TovakMobile:Rw7pLx2NcZq4VbTs9K' | base64)"
wrk -t 2 -c 16 -d "$((minutes * 60 + 5))s" --latency -s "$root/bench/wrk/mixed.lua" \
  "http://127.0.0.1:$port/" -- "$auth" 2 > "$work/wrk.out" &
wrkpid=$!
pids+=($wrkpid)

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
conns() { ss -Htn state established "( sport = :$port )" | wc -l; }
declare -a samples
for m in $(seq 0 "$minutes"); do
  [ "$m" -gt 0 ] && sleep 60
  samples[m]=$(rss)
  printf 'minute %2d  RSS %8d kB  server connections %5d\n' "$m" "${samples[m]}" "$(conns)"
done
wait $wrkpid || true
echo "== load (wrk, 16 connections, 2 ms pause per call) =="
grep -E "Requests/sec|requests in|Non-2xx|Socket errors|Latency|99%|^status" "$work/wrk.out" || true
awk -v a="${samples[1]}" -v list="${samples[*]:1}" 'BEGIN {
  n = split(list, s, " "); max = 0; for (i = 1; i <= n; i++) if (s[i] > max) max = s[i]
  printf "RSS after minute 1: %d kB; highest later: %d kB; growth %.1f %%\n", a, max, (max - a) * 100 / a }'
