#!/usr/bin/env bash
# Installs everything, builds (warnings are errors: TMS_WERROR) and runs every test:
#  - the fuzz targets briefly (clang, address and undefined-behaviour sanitizers), so a
#    regression in the request path or the document reader shows;
#  - the unit and database tests under the address and undefined-behaviour sanitizers;
#  - the Debian package: built, checked, installed, run as its service runs, purged;
#  - the whole suite with ctest (last, so its summary closes the run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DTMS_WERROR=ON
cmake --build build

cmake -S . -B build-asan -G Ninja -DTMS_WERROR=ON -DTMS_SANITIZE=ON
cmake --build build-asan --target base_tests settings_tests data_tests protocol_tests

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTMS_WERROR=ON -DTMS_FUZZ=ON -DTMS_SANITIZE=ON
cmake --build build-fuzz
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
bash scripts/test-package.sh build
ctest --test-dir build --output-on-failure
