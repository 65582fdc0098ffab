#!/usr/bin/env bash
# The whole upload bench on this machine: installs the peers, builds the program, times every row
# at 1 MiB, 64 MiB and 1 GiB, prints the table and writes the plot to docs/performance.png.
# Extra arguments go to bench/run.py (see bench/run.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate
work=build-bench/work
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/run.py --program build-bench/parcelgate --work "$work" \
  --table build-bench/table.md --json build-bench/results.json --plot docs/performance.png "$@"
