#!/usr/bin/env bash
# The whole test suite again, with the program and the tests built under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARCELGATE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$(nproc)"
# The program ends every request with _exit, so a leak check could only ever see the test
# process's own process-lifetime registers: reports of memory errors are what this stage wants.
export ASAN_OPTIONS=detect_leaks=0
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
# The program runs as a child of the tests with an exact environment, so a report it prints
# after a complete response would not fail a test: every report in the log fails the stage.
if grep -E 'runtime error:|ERROR: AddressSanitizer' build-asan/Testing/Temporary/LastTest.log; then
  echo "sanitizer reports in the test log" >&2
  exit 1
fi
