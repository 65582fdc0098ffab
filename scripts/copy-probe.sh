#!/usr/bin/env bash
# The kernel's read and write copies with the buffer and offsets placed in different ways
# (bench/copy_probe.cpp): builds the probe, writes a random source file of MIB MiB next to the
# repository, runs every case ROUNDS times and prints the table of medians.
# Usage: scripts/copy-probe.sh [MIB] [ROUNDS], 64 and 9 when left out.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-64}
rounds=${2:-9}
source scripts/lib/packages.sh
ensure_packages g++
work=build-bench/copy-probe
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -o "$work/copy_probe" bench/copy_probe.cpp
head -c "$((mib << 20))" /dev/urandom >"$work/source"
cat "$work/source" >/dev/null
"$work/copy_probe" "$work/source" "$work/copy" "$rounds"
