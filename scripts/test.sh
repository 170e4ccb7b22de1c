#!/usr/bin/env bash
# Installs everything, builds (warnings are errors) and runs every test:
#  - the fuzz targets briefly (clang, address and undefined-behaviour sanitizers), so a
#    regression in the request path or the document reader shows;
#  - the unit and database tests under the address and undefined-behaviour sanitizers;
#  - the whole suite with ctest (last, so its summary closes the run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

cmake -S . -B build -G Ninja
cmake --build build

cmake -S . -B build-asan -G Ninja -DTMS_SANITIZE=ON
cmake --build build-asan --target base_tests settings_tests data_tests protocol_tests

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTMS_FUZZ=ON -DTMS_SANITIZE=ON
cmake --build build-fuzz
for target in request document; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus"/
  (cd "$corpus" && "$root/build-fuzz/tests/fuzz/fuzz_$target" -max_total_time=30 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12)
  rm -rf "$corpus"
done

LSAN_OPTIONS=suppressions=$root/tests/lsan.supp ctest --test-dir build-asan -L 'unit|db' --output-on-failure
ctest --test-dir build --output-on-failure
