#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each over its seed corpus for a
# bounded time, all at once. Usage: scripts/fuzz.sh [seconds per target] [target...]
# Targets: multipart urlencoded environment search settings resumable fastcgi. New inputs collect in
# build-fuzz/corpus/<target>, crashes and hangs in build-fuzz/artifacts/; any of those fails the
# run.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(multipart urlencoded environment search settings resumable fastcgi)

packages=(clang-14 libclang-rt-14-dev libfuzzer-14-dev cmake ninja-build)
ensure_packages "${packages[@]}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DPARCELGATE_FUZZ=ON -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/artifacts
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  # A FastCGI connection's records run to 64 KiB each: its inputs go past one whole record.
  max_len=40000
  [ "$t" = fastcgi ] && max_len=262144
  # A wall-clock cap above the fuzzer's own, should an input ever stall it.
  timeout $((seconds + 120)) "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" \
    -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"build-fuzz/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$t.log")
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "build-fuzz/$t.log")
  inputs=$(find "build-fuzz/corpus/$t" -type f | wc -l)
  echo "fuzz $t: $result, ${runs:-?} inputs run in ${time:-?} s, corpus $inputs"
  [ "$result" = ok ] || tail -n 40 "build-fuzz/$t.log"
done
exit "$status"
