#!/usr/bin/env bash
# Checks that the reading reference (reference_server reads) answers ListarProdutosGrupo
# and GetComanda byte for byte as the server does: both on one benchmark database with
# the rows of bench/compare-data.sql and an order with add-ons posted through the
# server; the raw answers (status line, headers, body) of a set of ids compared, with a
# session reused (exactly) and with credentials (the new session's id aside, since
# both make a fresh one), keep-alive, HTTP/1.0 and "Connection: close"; under UTC and
# under a zone with offsets and past summer times. Prints every difference; exits
# non-zero on any. Usage: bench/compare-reference.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target TovakMobileServer reference_server >/dev/null
source "$root/bench/server.sh"
port=$((port_base + 6)) reference_port=$((port_base + 7))
api=/datasnap/rest/TTovakMobileServer
user=TovakMobile:Rw7pLx2NcZq4VbTs9K
reference=
out=$(mktemp -d)
trap 'kill $server $reference 2>/dev/null; wait $server $reference 2>/dev/null; rm -rf "$work" "$out"' EXIT

bench_extra_sql=$root/bench/compare-data.sql bench_server_start compare $port
# An order as the app sends it: three lines with two add-ons each, on table 40.
curl -sf -o /dev/null -u "$user" -H 'Content-Type: text/plain;charset=UTF-8' \
  --data-binary @- "http://127.0.0.1:$port$api/Comanda" <<'JSON'
{"idconta":40,"mesa":40,"garcom":{"id":1,"nome":"ANA","idfuncionario":101},"hrabertura":"2026-12-12T20:00:00","responsavel":"MESA 40","itens":[{"idproduto":401,"nomeproduto":"FILÉ À PARMEGIANA","quantidade":1,"unidade":"UN","valorunitario":60.9,"observacao":"sem sal","impressora":1,"novo":true,"adicionais":[{"id":4,"tipo":"+","descricao":"BACON EXTRA","valor":6},{"id":5,"tipo":"+","descricao":"QUEIJO EXTRA","valor":5}]},{"idproduto":406,"nomeproduto":"BUFFET POR QUILO","quantidade":0.457,"unidade":"KG","valorunitario":58.9,"observacao":"","impressora":1,"novo":true,"adicionais":[{"id":8,"tipo":"-","descricao":"SEM CEBOLA","valor":0},{"id":9,"tipo":"+","descricao":"PARA VIAGEM","valor":2}]},{"idproduto":203,"nomeproduto":"CHOPP 300ML","quantidade":3,"unidade":"UN","valorunitario":12.9,"observacao":"gelado","impressora":2,"novo":true,"adicionais":[{"id":1,"tipo":"+","descricao":"GELO","valor":0},{"id":2,"tipo":"+","descricao":"LIMÃO","valor":0}]}]}
JSON
[ "$(curl -s -u "$user" "http://127.0.0.1:$port$api/GetComanda/40" | grep -c 'idproduto')" = 1 ] ||
  { echo "the order on table 40 was not stored" >&2; exit 1; }

# Groups: demo ones, the benchmark's, the check's, an empty one and one that does not
# exist; tables: the benchmark's, the check's, the posted order's, and empty ones.
calls=()
for g in 1 2 3 4 5 6 7 8 90 91 999; do calls+=("ListarProdutosGrupo/$g"); done
for m in 20 31 32 33 34 40 5 0 -1 2147483647; do calls+=("GetComanda/$m"); done

failed=0
# differ NAME FILE_SERVER FILE_REFERENCE: prints the difference, counts it.
differ() {
  if ! cmp -s "$2" "$3"; then
    echo "DIFFERENT: $1"
    diff <(tr -d '\r' <"$2" | sed 's/\(",\|,\|{\)/\1\n/g') <(tr -d '\r' <"$3" | sed 's/\(",\|,\|{\)/\1\n/g') |
      head -40 || true
    failed=$((failed + 1))
  fi
}
# answers PORT FILE CURL_ARGS...: every call, on one keep-alive connection.
answers() {
  local p=$1 file=$2; shift 2
  curl -si "$@" "${calls[@]/#/http://127.0.0.1:$p$api/}" >"$file"
}
for zone in UTC America/Sao_Paulo; do
  [ "$zone" = UTC ] || [ -e "/usr/share/zoneinfo/$zone" ] || { echo "no zone $zone: skipped"; continue; }
  export TZ=$zone
  kill $server 2>/dev/null || true; wait $server 2>/dev/null || true
  bench_server_launch
  "$build/bench/reference_server" $reference_port reads "$db" &
  reference=$!
  for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/$reference_port) 2>/dev/null && break; sleep 0.05; done
  session=$(curl -s -D - -o /dev/null -u "$user" "http://127.0.0.1:$port$api/GetComandaFinal" |
    tr -d '\r' | sed -n 's/^Pragma: dssession=\([^,]*\).*/\1/ip')
  [ -n "$session" ] || { echo "the server gave no session" >&2; exit 1; }

  answers $port "$out/server" -H "Pragma: dssession=$session"
  answers $reference_port "$out/reference" -H "Pragma: dssession=$session"
  differ "$zone, session reused, keep-alive" "$out/server" "$out/reference"
  for variant in "-0" "-HConnection: close"; do
    answers $port "$out/server" -H "Pragma: dssession=$session" "$variant"
    answers $reference_port "$out/reference" -H "Pragma: dssession=$session" "$variant"
    differ "$zone, session reused, curl $variant" "$out/server" "$out/reference"
  done
  # Credentials: each answer opens a session of its own; its id is set aside, its form
  # (three decimal numbers) kept.
  mask='s/dssession=[0-9]\{1,10\}\.[0-9]\{1,10\}\.[0-9]\{1,10\},/dssession=N.N.N,/'
  answers $port "$out/server" -u "$user"
  answers $reference_port "$out/reference" -u "$user"
  sed -i "$mask" "$out/server" "$out/reference"
  differ "$zone, credentials" "$out/server" "$out/reference"
  n=$(grep -ao 'HTTP/1.1 200 OK' "$out/server" | wc -l)
  [ "$n" = ${#calls[@]} ] || { echo "DIFFERENT: $zone, the server answered $n of ${#calls[@]} calls with 200"; failed=$((failed + 1)); }
  kill $reference; wait $reference 2>/dev/null || true
  reference=
done
if [ $failed -gt 0 ]; then
  echo "the reading reference differs from the server in $failed comparison(s)"
  exit 1
fi
echo "the reading reference answers ${#calls[@]} calls byte for byte as the server does"
