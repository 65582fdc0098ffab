#!/usr/bin/env bash
# The whole upload bench on this machine: installs the peers, builds the program, times every row
# at 1 MiB, 64 MiB and 1 GiB, prints the table and writes the plot to docs/performance.png.
# With --quick first: the program (its PATCH rows too) and dd only (no peers, no dd + cp, no
# plot), in about three minutes, to check a change before it lands.
# Extra arguments go to bench/run.py (see bench/run.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
table=build-bench/table.md
output=(--json build-bench/results.json --plot docs/performance.png)
if [[ ${1:-} == --quick ]]; then
  shift
  table=build-bench/quick.md
  output=(--no-peers --no-copy-limits --json build-bench/quick.json)
else
  ./scripts/bench-deps.sh
fi
source scripts/lib/packages.sh
ensure_packages cmake g++ ninja-build python3
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate
work=build-bench/work
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/run.py --program build-bench/parcelgate --work "$work" --table "$table" \
  "${output[@]}" "$@"
