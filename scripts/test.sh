#!/usr/bin/env bash
# Installs what the tests need, builds the program and runs every test: the unit and end-to-end
# suite first, then each further stage in scripts/ci.d in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
