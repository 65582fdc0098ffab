#!/usr/bin/env bash
# Where an upload's time goes: builds the program as the bench does, writes one bench body and
# runs the program on it under strace -c (system calls), perf stat (task clock, faults; the
# hardware counters where the machine has them), perf record (the hottest symbols, kernel
# included) and callgrind (instructions in the program itself), standard input from the file.
# Usage: scripts/profile.sh [SIZE] [PATTERN], e.g. scripts/profile.sh 64M stress; reports go to
# build-bench/profile/.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-64M}
pattern=${2:-random}
case $size in
  1M) bytes=$((1 << 20)) ;;
  8M) bytes=$((8 << 20)) ;;
  64M) bytes=$((64 << 20)) ;;
  1G) bytes=$((1 << 30)) ;;
  *) echo "scripts/profile.sh: unknown size $size: the sizes are 1M, 8M, 64M, 1G" >&2; exit 2 ;;
esac

source scripts/lib/packages.sh
ensure_packages cmake g++ ninja-build python3 linux-perf strace valgrind
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate >/dev/null
out=build-bench/profile
site=$out/site
rm -rf "$out"
mkdir -p "$site/tmp"
trap 'rm -rf "$site" "$out/body"' EXIT
cp build-bench/parcelgate "$site/upload"
case $size in
  1M) bytes=$((1 << 20)) ;;
  8M) bytes=$((8 << 20)) ;;
  64M) bytes=$((64 << 20)) ;;
  1G) bytes=$((1 << 30)) ;;
  *) echo "scripts/profile.sh: unknown size $size: the sizes are 1M, 8M, 64M, 1G" >&2; exit 2 ;;
esac
meta=$(python3 bench/body.py "$out/body" "$bytes" --pattern "$pattern")
field() { python3 -c "import json, sys; print(json.loads(sys.argv[1])['$1'])" "$meta"; }
upload() {
  env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST GATEWAY_INTERFACE=CGI/1.1 \
    CONTENT_TYPE="$(field content_type)" CONTENT_LENGTH="$(field length)" TMPDIR="$PWD/$site/tmp" \
    "$@" "$PWD/$site/upload" <"$out/body" >/dev/null
  rm -f "$site"/upload_*.dat
}
upload strace -c -o "$out/strace.txt"
events=task-clock,page-faults,context-switches
perf stat -e instructions true >/dev/null 2>&1 && events+=,cycles,instructions,cache-misses
upload perf stat -e "$events" -o "$out/stat.txt"
upload perf record -q -e cpu-clock -F 10000 -g -o "$out/perf.data"
perf report -i "$out/perf.data" --no-children --sort dso,symbol -g none 2>/dev/null |
  grep -v '^#' | grep -v '^$' | sed -n '1,20p' >"$out/perf.txt"
upload valgrind -q --tool=callgrind --callgrind-out-file="$out/callgrind.out"
callgrind_annotate "$out/callgrind.out" 2>/dev/null | grep -A12 'PROGRAM TOTALS' >"$out/callgrind.txt"
for report in strace stat perf callgrind; do
  echo "== $report ($size, $pattern bytes)"
  grep -v '^ *$' "$out/$report.txt" | sed -n '1,20p'
done
