# Sourced by the benchmark scripts: starts Firebird and the capture queues, makes a
# benchmark database and starts a copy of the server on it.
#   bench_server_start DB_NAME PORT [RESTAURANTE lines...]
# (ports: port_base + 0 to 9, this checkout's)
# bench_extra_sql: more data files for the database (paths, blank-separated).
# Sets db (the database), work (the server's folder, with its settings file) and
# server (its process id); returns once the server answers. Needs root and build.
source "$root/scripts/env.sh"
# This checkout's ports (base to base + 9) and databases, so that two checkouts can
# measure on one machine without spoiling each other's figures.
port_base=${TMS_BENCH_PORT:-$((0x${tms_hash:4:4} % 1000 * 10 + 10000))}
bench_db_dir=$TMS_ENV_DIR/bench

bench_server_start() {
  local name=$1 port=$2; shift 2
  "$root/scripts/firebird-start.sh"
  "$root/scripts/cups-start.sh" Cozinha Bar Grelha Caixa >/dev/null
  # The capture queues keep every job (tens of thousands after the order rounds).
  find "$TMS_PRINT_DIR"/{Cozinha,Bar,Caixa} -mindepth 1 -delete 2>/dev/null || true

  db=$bench_db_dir/$name.fdb
  "$root/scripts/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" "$root/tests/fixtures/seed-demo.sql" \
    "$root/bench/bench-data.sql" ${bench_extra_sql:-}
  work=$(mktemp -d)
  # TMS_BENCH_SERVER: measure another build of the server (for comparisons).
  cp "${TMS_BENCH_SERVER:-$build/TovakMobileServer}" "$work/TovakMobileServer"
  {
    # As many database connections as the reading reference and the bare client have
    # attachments at 16 connections: the default, 4, suits a restaurant's two-core PC,
    # and on more cores the reads at 16 connections wait for a free one.
    printf '[CONEXAO_LOCAL]\nip=127.0.0.1\ncaminho=%s\nusuario=%s\nsenha=%s\nConexoes=%s\n[RESTAURANTE]\n' \
      "$db" "$TMS_DB_USER" "$TMS_DB_PASSWORD" "${TMS_BENCH_CONNECTIONS:-16}"
    printf '%s\n' "$@"
    printf '[SERVIDOR_MOBILE]\nPorta=%s\n' "$port"
    # More settings after it (bench_extra_settings: lines of [SERVIDOR_MOBILE], then
    # other sections).
    [ -n "${bench_extra_settings:-}" ] && printf '%s\n' "$bench_extra_settings"
  } > "$work/TovakMobileServer.INI"
  bench_port=$port
  bench_server_launch
}

# Starts the server of bench_server_start again with an empty ticket queue: each
# measurement starts with no tickets left over from the one before.
bench_server_restart() {
  kill $server 2>/dev/null || true; wait $server 2>/dev/null || true
  rm -rf "$work/TicketQueue"
  bench_server_launch
}

bench_server_launch() {
  env -u DISPLAY "$work/TovakMobileServer" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do curl -sf -o /dev/null -u TovakMobile:Rw7pLx2NcZq4VbTs9K \
    "http://127.0.0.1:$bench_port/datasnap/rest/TTovakMobileServer/GetComandaFinal" && break
    sleep 0.1
  done
}
