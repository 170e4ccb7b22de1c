#!/usr/bin/env bash
# Installs everything, builds (warnings are errors: TMS_WERROR) and runs every test:
#  - the fuzz targets briefly (clang, address and undefined-behaviour sanitizers), so a
#    regression in the request path or the document reader shows;
#  - the unit and database tests under the address and undefined-behaviour sanitizers,
#    and under the thread sanitizer;
#  - the Debian package: built, checked, installed, run as its service runs, purged;
#  - the whole suite with ctest (last, so its summary closes the run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

# The tests run their own spooler and Firebird user (scripts/env.sh): the machine's
# spooler settings, its queues and SYSDBA's password must be as they were at the end.
machine_state() {
  md5sum /etc/cups/cupsd.conf /etc/cups/cups-files.conf /etc/cups/printers.conf 2>&1
  CUPS_SERVER=/run/cups/cups.sock lpstat -v 2>&1
  md5sum /etc/firebird/3.0/SYSDBA.password 2>&1
  local pw
  pw=$(. /etc/firebird/3.0/SYSDBA.password 2>/dev/null && printf %s "${ISC_PASSWORD:-}")
  if fbsvcmgr localhost/3050:service_mgr -user SYSDBA -password "$pw" -info_server_version \
    >/dev/null 2>&1; then echo "SYSDBA: the password of SYSDBA.password is accepted"; fi
}
bash scripts/firebird-start.sh
machine_before=$(machine_state)

# The tests on and debug information in, whatever an earlier configure of this folder
# chose (the demo's build leaves both out).
cmake -S . -B build -G Ninja -DTMS_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build

cmake -S . -B build-asan -G Ninja -DTMS_WERROR=ON -DTMS_SANITIZE=ON
cmake --build build-asan --target base_tests settings_tests data_tests protocol_tests display_tests tickets_tests

cmake -S . -B build-tsan -G Ninja -DTMS_WERROR=ON -DTMS_TSAN=ON
cmake --build build-tsan --target base_tests settings_tests data_tests protocol_tests display_tests tickets_tests

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTMS_WERROR=ON -DTMS_FUZZ=ON -DTMS_SANITIZE=ON
cmake --build build-fuzz --target fuzz_request fuzz_document
# The Firebird client's own lifetime allocations are known and suppressed (tests/lsan.supp
# names them narrowly), for the fuzz runs as for the sanitizer tests below: the corpus
# reaches the unreachable database on every run.
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
for target in request document; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus"/
  (cd "$corpus" && "$root/build-fuzz/tests/fuzz/fuzz_$target" -max_total_time=30 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12)
  rm -rf "$corpus"
done

ctest --test-dir build-asan -L 'unit|db' --output-on-failure
# The same tests under the thread sanitizer: a data race in our code fails the run
# (tests/tsan.supp names, narrowly, what third-party libraries do on their own).
TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan -L 'unit|db' --output-on-failure
bash scripts/test-package.sh build
ctest --test-dir build --output-on-failure

if [ "$(machine_state)" != "$machine_before" ]; then
  echo "FAIL: the tests changed the machine's spooler settings, queues or SYSDBA's password:" >&2
  diff <(printf '%s\n' "$machine_before") <(machine_state) >&2 || true
  exit 1
fi
