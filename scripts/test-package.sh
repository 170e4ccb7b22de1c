#!/usr/bin/env bash
# The Debian package as a restaurant gets it: build it, check its contents and lintian,
# install it with apt, run the installed server the way its unit does (the unit's user,
# environment, working folder and command; there is no systemd here) against a test
# database, ask it over HTTP and have it print a ticket, check that its log reached both
# the file and standard error, then remove and purge it and check what is left.
#
#   bash scripts/test-package.sh [BUILD_DIR]
#
# Needs root and a configured build folder. Takes the shared services lock
# (/tmp/tms-services.lock) itself, only around the part that uses Firebird and CUPS:
# do not run it under that lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export DEBIAN_FRONTEND=noninteractive
source "$root/scripts/env.sh"

pkg=tovak-mobile-server
opt=/opt/$pkg
etc_ini=/etc/$pkg/TovakMobileServer.INI
unit=/lib/systemd/system/$pkg.service
dbdir=$TMS_ENV_DIR/db
db=$dbdir/package_tests.fdb
api=datasnap/rest/TTovakMobileServer
credentials=TovakMobile:Rw7pLx2NcZq4VbTs9K

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check "what" command...: counts a failure when the command fails
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed\|config-files'; then
    apt-get purge -y -qq "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Build ------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
deb=$build/${pkg}_${version}_amd64.deb
rm -f "$deb"
cmake --build "$build" --target package
[[ -f $deb ]] || { echo "the package target did not make $deb" >&2; exit 1; }

# ---- Contents -----------------------------------------------------------------------
# Every path the package holds, with its type, mode and (for links) its target.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' \
  | sed 's| \./| /|; s|/$||' | sort >"$work/contents"
cat >"$work/expected" <<EOF
-rw-r--r-- /etc/$pkg/TovakMobileServer.INI
-rw-r--r-- /lib/systemd/system/$pkg.service
-rw-r--r-- /usr/share/doc/$pkg/README.md
-rw-r--r-- /usr/share/doc/$pkg/changelog.gz
-rw-r--r-- /usr/share/doc/$pkg/copyright
-rw-r--r-- /usr/share/lintian/overrides/$pkg
-rwxr-xr-x $opt/TovakMobileServer
-rwxr-xr-x $opt/make-certificate.sh
drwxr-xr-x /etc
drwxr-xr-x /etc/$pkg
drwxr-xr-x /lib
drwxr-xr-x /lib/systemd
drwxr-xr-x /lib/systemd/system
drwxr-xr-x /opt
drwxr-xr-x $opt
drwxr-xr-x /usr
drwxr-xr-x /usr/share
drwxr-xr-x /usr/share/doc
drwxr-xr-x /usr/share/doc/$pkg
drwxr-xr-x /usr/share/lintian
drwxr-xr-x /usr/share/lintian/overrides
lrwxrwxrwx $opt/ServerLogs -> /var/log/$pkg
lrwxrwxrwx $opt/TicketQueue -> /var/lib/$pkg/TicketQueue
lrwxrwxrwx $opt/TovakMobileServer.INI -> $etc_ini
EOF
sort -o "$work/expected" "$work/expected"
check "package contents" diff -u "$work/expected" "$work/contents"
check "settings file is a conffile" \
  diff <(echo "$etc_ini") <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
check "package version $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "recommends cups (backends of real printers, lpadmin)" \
  grep -qE '(^|, )cups(,|$)' <<<"$(dpkg-deb -f "$deb" Recommends)"
check "description says the Firebird server is not installed" \
  grep -qF "installs no database server" <<<"$(dpkg-deb -f "$deb" Description)"
check "changelog names version $version" \
  grep -q "^$pkg ($version)" <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/$pkg/changelog.gz | zcat)
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6widgets6 libcups2 libfbclient2 cups-daemon fonts-liberation2 adduser "locales | locales-all"; do
  check "depends on $d" grep -qF "$d" <<<"$depends"
done
check "stripped executable" \
  bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO .$opt/TovakMobileServer >'$work/exe' &&
           ! readelf -S '$work/exe' | grep -q '\.debug_info'"
check "lintian reports no error" lintian --fail-on error "$deb"

# ---- Install ------------------------------------------------------------------------
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed\|config-files'; then
  apt-get purge -y -qq "$pkg" >/dev/null
fi
apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}

# What the unit says the service runs as and with.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
workdir=$(unit_value WorkingDirectory)
exec_start=$(unit_value ExecStart)
runtime_dir=/run/$(unit_value RuntimeDirectory)
mapfile -t unit_env < <(unit_value Environment)
# verify only warns about unknown keys and bad values: any word from it is a fault.
check "unit file valid" bash -c "out=\$(systemd-analyze verify '$unit' 2>&1) && test -z \"\$out\" || { echo \"\$out\"; false; }"
check "unit runs as $pkg" test "$user" = "$pkg"
check "unit sandbox" bash -c "grep -qx 'NoNewPrivileges=yes' '$unit' && grep -qx 'ProtectSystem=strict' '$unit' &&
  grep -qx 'ProtectHome=yes' '$unit' && grep -qx 'PrivateTmp=yes' '$unit' && grep -qx 'Restart=on-failure' '$unit'"
check "unit sets the Brazilian format" grep -qx 'LC_ALL=pt_BR.UTF-8' <(printf '%s\n' "${unit_env[@]}")
check "locale pt_BR.UTF-8 available" bash -c "locale -a | grep -qix 'pt_BR.utf8'"

check "system user, in its own group only" \
  bash -c "(( \$(id -u $user) < 1000 )) && test \"\$(id -nG $user)\" = $user"
check "log, state and ticket journal folders belong to the user" \
  test "$(stat -c '%U:%G %a' /var/log/$pkg /var/lib/$pkg /var/lib/$pkg/TicketQueue | sort -u)" = "$user:$user 750"
check "settings file readable by the service only" test "$(stat -c '%U:%G %a' "$etc_ini")" = "root:$user 640"
crt=/etc/$pkg/TovakMobileServer.crt
crt_key=/etc/$pkg/TovakMobileServer.key
check "HTTPS certificate made for the machine's name" \
  bash -c "openssl x509 -in '$crt' -noout -ext subjectAltName | grep -qF 'DNS:$(hostname -f 2>/dev/null || hostname)'"
check "HTTPS key readable by the service only" test "$(stat -c '%U:%G %a' "$crt_key")" = "root:$user 640"
crt_fingerprint=$(openssl x509 -in "$crt" -noout -fingerprint -sha256)
screens_key=$(sed -n 's/^ChaveTelas=//p' "$etc_ini")
check "a random key for the kitchen screens, once" bash -c "[[ '$screens_key' =~ ^[0-9a-f]{36}$ ]] &&
  test \$(grep -c '^ChaveTelas=' '$etc_ini') = 1"
check "--version" test "$("$exec_start" --version)" = "TovakMobileServer $version"
"$exec_start" --help >"$work/help"
check "--help names the settings file" grep -qF "$opt/TovakMobileServer.INI -> $etc_ini" "$work/help"
check "--help names the log folder" grep -qF "$opt/ServerLogs -> /var/log/$pkg" "$work/help"

# ---- Run it as the unit would ---------------------------------------------------------
# A port nothing listens on, below the ones the system gives outgoing connections: a
# listener cannot take a port that a connection of any program holds.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 21000)) || low=32768
  while :; do
    p=$((20000 + RANDOM % (low - 20000)))
    (: </dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
port=$(free_port)
https_port=$(free_port)
while [[ $https_port = "$port" ]]; do https_port=$(free_port); done
runtime_mode=$(unit_value RuntimeDirectoryMode)
mkdir -p "$runtime_dir"
chmod "${runtime_mode:-0755}" "$runtime_dir"
chown "$user:$user" "$runtime_dir"

# run_server LC_ALL: starts the installed server as the unit does (its environment, with
# LC_ALL replaced when given, and this checkout's spooler in place of the machine's),
# standard error to $work/stderr.
run_server() {
  local env=("${unit_env[@]}")
  [[ -n ${1:-} ]] && env=("${env[@]/#LC_ALL=*/LC_ALL=$1}")
  : >"$work/stderr"
  (cd "$workdir" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$workdir" USER="$user" \
    LOGNAME="$user" CUPS_SERVER="$CUPS_SERVER" "${env[@]}" setpriv --reuid="$user" --regid="$user" --init-groups \
    --no-new-privs -- "$exec_start" 2>"$work/stderr") &
  server_pid=$!
  for _ in $(seq 100); do
    curl -sf -u "$credentials" "http://127.0.0.1:$port/$api/GetComandaFinal" >/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the installed server did not answer on port $port"
  cat "$work/stderr" >&2
  return 1
}
stop_server() {
  kill -TERM "$server_pid"
  local rc=0
  wait "$server_pid" || rc=$?
  server_pid=
  check "server stops cleanly on SIGTERM" test "$rc" = 0
}

exec 9>/tmp/tms-services.lock
flock 9
bash "$root/scripts/test-services.sh" start >/dev/null
bash "$root/scripts/create-db.sh" "$db" "$root/tests/fixtures/schema.sql" \
  "$root/tests/fixtures/seed-test.sql"

# The restaurant edits the installed settings file.
cat >"$etc_ini" <<EOF
[CONEXAO_LOCAL]
ip=127.0.0.1
porta=3050
caminho=$db
usuario=$TMS_DB_USER
senha=$TMS_DB_PASSWORD
[SERVIDOR_MOBILE]
Porta=$port
PortaHTTPS=$https_port
ChaveTelas=$screens_key
[RESTAURANTE]
Impressora1=Cozinha
EOF
log_dir=/var/log/$pkg
marker=$work/started
touch "$marker"
# The server's log files written since the marker (a file a day: a run across midnight
# writes two), and what they say.
written_logs() { find "$log_dir" -maxdepth 1 -name '*.log' -newer "$marker" "$@"; }
server_log() { written_logs -print0 | sort -z | xargs -0r cat | tr -d '\r'; }

if run_server; then
  body=$(curl -s -u "$credentials" "http://127.0.0.1:$port/$api/ListarProdutosCodigo/20")
  check "money in the Brazilian format ($body)" grep -qF '"ValorUnitario":"1.234,50"' <<<"$body"
  # An order prints a kitchen ticket: the service user needs no printing rights.
  order='{"mesa":777,"garcom":{"id":1,"nome":"JOÃO","idfuncionario":10},
    "hrabertura":"2026-12-12T21:00:00","responsavel":"PACOTE","itens":[{"id":0,"idproduto":20,
    "nomeproduto":"FILÉ À PARMEGIANA","quantidade":1,"unidade":"UN","valorunitario":1234.5,
    "impressora":1,"novo":true,"valortotal":0,"adicionais":[]}]}'
  check "order stored" test "$(curl -s -u "$credentials" -X POST --data-binary "$order" \
    "http://127.0.0.1:$port/$api/Comanda")" = '{"result":[true]}'
  printed=
  for _ in $(seq 100); do
    printed=$(find "$TMS_PRINT_DIR/Cozinha" -name '*.title' -newer "$marker" \
      -exec grep -lx 'Impressão pedido mesa 777' {} + 2>/dev/null || true)
    [[ -n $printed ]] && break
    sleep 0.1
  done
  check "kitchen ticket printed by the service user" test -n "$printed"
  tables=$(curl -s -u "$credentials" "http://127.0.0.1:$port/$api/ListarMesasAbertas")
  check "table 777 open ($tables)" grep -q '777' <<<"$tables"
  # The HTTPS port answers the same, trusted through the certificate made at install.
  name=$(hostname -f 2>/dev/null || hostname)
  tls_tables=$(curl -sS -u "$credentials" --cacert "$crt" --resolve "$name:$https_port:127.0.0.1" \
    "https://$name:$https_port/$api/ListarMesasAbertas")
  check "HTTPS answers as the plain port" test "$tls_tables" = "$tables"
  stop_server

  check "log file written by the service user" \
    test -n "$(written_logs)" -a -z "$(written_logs -not -user "$user")"
  server_log >"$work/log"
  check "start line names the regional format" \
    grep -qE ' - Tovak Mobile Server '"$version"' iniciado; HTTP na porta [0-9]+, (sem HTTPS|HTTPS na porta [0-9]+); formato regional: pt_BR\.UTF-8; valores como 1\.234,50$' "$work/log"
  check "open tables logged by their count" grep -qE ' - ListarMesasAbertas: [0-9]+ linhas?$' "$work/log"
  # Every line of the file also went to standard error, whole.
  check "log lines also on standard error" bash -c "! grep -vxFf '$work/stderr' '$work/log'"
  # ... and nothing else there (no warning of Qt's about its runtime folder, say).
  check "only log lines on standard error" bash -c "! grep -vxFf '$work/log' '$work/stderr'"
  check "start line says the database answered" grep -qE ' - Banco de dados .*: Conexão ATIVA$' "$work/log"
  check "no printing error logged" bash -c "! grep -q 'Erro ao imprimir' '$work/log'"
fi

# ---- Started by hand as root ---------------------------------------------------------
rc=0
"$exec_start" --bogus-option >"$work/out" 2>&1 || rc=$?
check "an unknown option is an error with the usage" bash -c "test $rc = 2 && grep -q '^Uso: ' '$work/out'"
rc=0
(cd / && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${unit_env[@]}" timeout 20 "$exec_start") \
  >"$work/out" 2>&1 || rc=$?
check "run as root over the service's folders: refused, naming systemctl" \
  bash -c "test $rc = 1 && grep -qF 'systemctl start $pkg' '$work/out'"
check "... and nothing of root's left in them" \
  bash -c "! find /var/log/$pkg /var/lib/$pkg -not -user $user | grep ."
# Files root left there all the same (an older version, a copy of the journal by hand):
# the unit's ExecStartPre gives them back before the service starts.
touch "/var/log/$pkg/left-by-root.log" "/var/lib/$pkg/TicketQueue/left-by-root"
pre=$(unit_value ExecStartPre)
read -r -a pre_cmd <<<"${pre#+}"
"${pre_cmd[@]}"
check "the unit gives files left by root back to the service user" \
  bash -c "! find /var/log/$pkg /var/lib/$pkg -not -user $user | grep ."
rm -f "/var/log/$pkg/left-by-root.log" "/var/lib/$pkg/TicketQueue/left-by-root"

# Another regional format through the unit's environment, and one that is not installed.
while read -r lc expected; do
  if run_server "$lc"; then
    stop_server
    check "start line under LC_ALL=$lc" grep -qF "formato regional: $expected" <(server_log)
  fi
done <<'EOF'
en_US.UTF-8 en_US.UTF-8; valores como 1,234.50
xx_XX.UTF-8 C (xx_XX.UTF-8 não está instalado); valores como 1234.50
EOF
flock -u 9

# Only its log, state, runtime and temporary folders hold what the service user wrote.
check "nothing written outside the service's folders" bash -c "! find /opt /etc /usr /var -xdev -user $user \
  -not -path '/var/log/$pkg*' -not -path '/var/lib/$pkg*' | grep ."

# ---- Upgrade ------------------------------------------------------------------------
# The same package as a later version: the restaurant's settings stay as they set them.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null
apt-get install -y -qq "$work/next.deb" >"$work/apt.log" 2>&1 || cat "$work/apt.log" >&2
check "upgraded" test "$(dpkg-query -W -f='${Version}' "$pkg")" = "$version+1"
check "upgrade keeps the kitchen screens' key" \
  test "$(sed -n 's/^ChaveTelas=//p' "$etc_ini")" = "$screens_key"
check "upgrade keeps the HTTPS certificate" \
  test "$(openssl x509 -in "$crt" -noout -fingerprint -sha256)" = "$crt_fingerprint"
check "upgrade keeps the edited settings, owner and mode" \
  bash -c "grep -q 'caminho=$db' '$etc_ini' && test \"\$(stat -c '%U:%G %a' '$etc_ini')\" = 'root:$user 640'"

# ---- Remove, then purge ---------------------------------------------------------------
apt-get remove -y -qq "$pkg" >/dev/null
check "remove keeps the edited settings, the logs and the user" \
  bash -c "grep -q 'caminho=$db' '$etc_ini' && ls '$log_dir'/*.log >/dev/null && id $user >/dev/null"
check "remove takes the executable and the unit" bash -c "test ! -e '$opt' && test ! -e '$unit'"
apt-get purge -y -qq "$pkg" >/dev/null
for path in "$opt" /etc/$pkg /var/log/$pkg /var/lib/$pkg "$unit" /usr/share/doc/$pkg; do
  check "purge leaves no $path" test ! -e "$path"
done
check "purge removes the user and its group" bash -c "! getent passwd $user && ! getent group $user"
check "package gone" bash -c "! dpkg-query -W -f='\${Status}' $pkg 2>/dev/null | grep -q ."
rm -rf "$runtime_dir"

if ((failures)); then
  echo "test-package: $failures check(s) failed" >&2
  exit 1
fi
echo "test-package: all checks passed"
