#!/usr/bin/env bash
# The scripts of the tests and the demo on a restaurant's machine, whose spooler
# settings, queues and SYSDBA password are its own: cups-start.sh runs a scheduler of
# the checkout's own and leaves the machine's CUPS configuration and queues as they
# were; firebird-start.sh only reads SYSDBA's password and, when it is not accepted,
# stops without changing it. The machine's /etc/cups and SYSDBA.password are replaced,
# for this test only, by ones made here (in a mount namespace of its own), so the real
# machine is never touched. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
chmod 0755 "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
fingerprint() { (cd "$1" && find . -type f -exec md5sum {} + | sort); }

# This test's own scheduler (folder and port), so that the one the other tests use
# is neither stopped nor reconfigured.
port=$((20000 + RANDOM % 20000))
while (: </dev/tcp/127.0.0.1/$port) 2>/dev/null; do port=$((20000 + RANDOM % 20000)); done
export TMS_ENV_DIR=$work/env TMS_CUPS_PORT=$port CUPS_SERVER=127.0.0.1:$port
export TMS_PRINT_DIR=$work/env/print
trap '"$root/scripts/cups-stop.sh" || true; rm -rf "$work"' EXIT

# The restaurant's spooler: settings that are not ours and a queue of its own.
mkdir -p "$work/etc-cups"
cp -a /etc/cups/. "$work/etc-cups/"
printf '# the restaurant'"'"'s own\nListen 0.0.0.0:631\nBrowsing Yes\nWebInterface Yes\n' \
  >"$work/etc-cups/cupsd.conf"
printf '<Printer Balcao>\nDeviceURI socket://192.0.2.10:9100\nState Idle\nAccepting Yes\n</Printer>\n' \
  >"$work/etc-cups/printers.conf"
# Its Firebird: a SYSDBA password that is not the one the server accepts.
printf 'ISC_USER=SYSDBA\nISC_PASSWORD="not-the-password"\n' >"$work/SYSDBA.password"
cups_before=$(fingerprint "$work/etc-cups")
machine_before=$(fingerprint /etc/cups; md5sum /etc/firebird/3.0/SYSDBA.password)
sysdba=$(. /etc/firebird/3.0/SYSDBA.password && printf %s "${ISC_PASSWORD:-}")
probe_user=TMS_PROBE_$$

rc=0
unshare -m bash -c '
  set -e
  mount --bind "$1/etc-cups" /etc/cups
  mount --bind "$1/SYSDBA.password" /etc/firebird/3.0/SYSDBA.password
  "$2/scripts/cups-start.sh" Teste1 >"$1/cups.out" 2>&1
  lpstat -v Teste1 >"$1/queues"
  TMS_DB_USER="$3" "$2/scripts/firebird-start.sh" >"$1/firebird.out" 2>&1 || echo $? >"$1/firebird.rc"
' bash "$work" "$root" "$probe_user" || rc=$?

check "cups-start.sh runs on such a machine" test "$rc" = 0
check "its queue is on the checkout's own scheduler" \
  grep -qx "device for Teste1: tmscapture:/Teste1" "$work/queues"
check "the machine's cupsd.conf, printers.conf and the rest of /etc/cups unchanged" \
  test "$(fingerprint "$work/etc-cups")" = "$cups_before"
check "firebird-start.sh stops when SYSDBA's password is not accepted" \
  test "$(cat "$work/firebird.rc" 2>/dev/null)" = 1
check "... saying where the password comes from" grep -q "FB_SYSDBA_PASSWORD" "$work/firebird.out"
check "... and SYSDBA.password unchanged" \
  grep -qx 'ISC_PASSWORD="not-the-password"' "$work/SYSDBA.password"
check "SYSDBA's real password still accepted" \
  fbsvcmgr localhost/3050:service_mgr -user SYSDBA -password "$sysdba" -info_server_version
check "no user made with a password not the machine's" bash -c \
  "! fbsvcmgr localhost/3050:service_mgr -user SYSDBA -password '$sysdba' action_display_user \
     -sec_username $probe_user 2>/dev/null | grep -qi '$probe_user'"
check "the real machine untouched" \
  test "$(fingerprint /etc/cups; md5sum /etc/firebird/3.0/SYSDBA.password)" = "$machine_before"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
