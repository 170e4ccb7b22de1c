#!/usr/bin/env bash
# Runs a test program on a virtual display that has a notification area (trayer).
# Usage: with-tray.sh PROGRAM [ARGS...]
set -euo pipefail
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/runtime-tests}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  trayer --edge top --align right --widthtype request --heighttype pixel --height 24 >/dev/null 2>&1 &
  tray=$!
  sleep 1
  unset QT_QPA_PLATFORM
  "$@"; rc=$?
  kill $tray 2>/dev/null
  exit $rc' bash "$@"
