#!/usr/bin/env bash
# Starts the Firebird 3 server on 127.0.0.1:3050 without systemd when it is not
# running, and makes sure the user that owns the test and demo databases
# ($TMS_DB_USER, scripts/env.sh) exists and may create databases. SYSDBA's password
# is read where Debian keeps it (/etc/firebird/3.0/SYSDBA.password; FB_SYSDBA_PASSWORD
# overrides it) and never changed, so the restaurant's own programs keep their access.
# Idempotent; needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
service_mgr=localhost/3050:service_mgr

listening() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }
login_ok() { fbsvcmgr "$service_mgr" -user "$1" -password "$2" -info_server_version >/dev/null 2>&1; }

if ! listening; then
  service firebird3.0 start >/dev/null
  for _ in $(seq 100); do listening && break; sleep 0.1; done
  listening || { echo "firebird-start: the server did not answer on 127.0.0.1:3050" >&2; exit 1; }
fi
# The first attach after a start takes a moment. Once the server answers that the login
# is unknown, asking again only waits: it delays each refused login by seconds.
for _ in $(seq 50); do
  refused=$(fbsvcmgr "$service_mgr" -user "$TMS_DB_USER" -password "$TMS_DB_PASSWORD" \
    -info_server_version 2>&1 >/dev/null) && exit 0
  grep -qi "user name and password are not defined" <<<"$refused" && break
  sleep 0.1
done

sysdba_pw=${FB_SYSDBA_PASSWORD:-}
if [ -z "$sysdba_pw" ] && [ -r /etc/firebird/3.0/SYSDBA.password ]; then
  sysdba_pw=$(. /etc/firebird/3.0/SYSDBA.password && printf %s "${ISC_PASSWORD:-}")
fi
if [ -z "$sysdba_pw" ] || ! login_ok SYSDBA "$sysdba_pw"; then
  echo "firebird-start: SYSDBA's password in /etc/firebird/3.0/SYSDBA.password is not accepted by" >&2
  echo "the server; give the right one in FB_SYSDBA_PASSWORD (it is only read, never changed)." >&2
  exit 1
fi

# The user, with its password, and the right to create databases (granted from a small
# database of this checkout's own, since a grant needs an attachment).
if ! fbsvcmgr "$service_mgr" -user SYSDBA -password "$sysdba_pw" action_add_user \
  -sec_username "$TMS_DB_USER" -sec_password "$TMS_DB_PASSWORD" >/dev/null 2>&1; then
  fbsvcmgr "$service_mgr" -user SYSDBA -password "$sysdba_pw" action_modify_user \
    -sec_username "$TMS_DB_USER" -sec_password "$TMS_DB_PASSWORD" >/dev/null
fi
admin=$TMS_ENV_DIR/firebird/grant.fdb
mkdir -p "$(dirname "$admin")"
chown firebird:firebird "$(dirname "$admin")"
rm -f "$admin"
echo "CREATE DATABASE 'localhost/3050:$admin' USER 'SYSDBA' PASSWORD '$sysdba_pw';
GRANT CREATE DATABASE TO USER $TMS_DB_USER; COMMIT;" | isql-fb -q -bail >/dev/null
rm -f "$admin"
login_ok "$TMS_DB_USER" "$TMS_DB_PASSWORD" || { echo "firebird-start: user $TMS_DB_USER cannot log in" >&2; exit 1; }
