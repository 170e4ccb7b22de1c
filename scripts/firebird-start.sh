#!/usr/bin/env bash
# Starts the Firebird 3 server on 127.0.0.1:3050 without systemd and makes sure
# SYSDBA's password is the one given (default: the server's database password).
# Idempotent; needs root.
set -euo pipefail
PW=${1:-${FB_PASSWORD:-vintrozal}}

running() { fbsvcmgr localhost/3050:service_mgr -user SYSDBA -password "$PW" -info_server_version >/dev/null 2>&1; }
listening() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }

if running; then exit 0; fi

if listening; then service firebird3.0 stop >/dev/null 2>&1 || true; fi
for _ in $(seq 50); do listening || break; sleep 0.1; done

# The SuperServer holds security3.fdb exclusively, so the password is set while it is down.
echo "CREATE OR ALTER USER SYSDBA PASSWORD '$PW' USING PLUGIN Srp; COMMIT;" |
  runuser -u firebird -- isql-fb -q -bail -user SYSDBA security.db >/dev/null

service firebird3.0 start >/dev/null
for _ in $(seq 100); do running && exit 0; sleep 0.1; done
echo "firebird-start: the server did not answer on 127.0.0.1:3050" >&2
exit 1
