#!/usr/bin/env bash
# Creates (or re-creates) a Firebird database at an absolute path from a schema
# file and optional data files: create-db.sh /abs/path/db.fdb schema.sql [data.sql ...]
# The database belongs to $TMS_DB_USER (scripts/env.sh); the Firebird server must be
# running with that user (scripts/firebird-start.sh).
set -euo pipefail
if (($# < 2)); then echo "usage: $0 /abs/path/db.fdb schema.sql [data.sql ...]" >&2; exit 2; fi
source "$(dirname "$0")/env.sh"
DB=$1; shift
case "$DB" in /*) ;; *) echo "create-db: the path must be absolute" >&2; exit 2 ;; esac

dir=$(dirname "$DB")
mkdir -p "$dir"
# The server process (user firebird) creates the file: it needs the folder.
chown firebird:firebird "$dir" 2>/dev/null || chmod 0777 "$dir"
rm -f "$DB"

{
  echo "CREATE DATABASE 'localhost/3050:$DB' USER '$TMS_DB_USER' PASSWORD '$TMS_DB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET ISO8859_1;"
  for f in "$@"; do cat "$f"; echo; done
  echo "COMMIT;"
} | isql-fb -q -bail -ch UTF8 >/dev/null
