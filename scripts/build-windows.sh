#!/usr/bin/env bash
# Cross-builds the statically linked Windows program as build-windows/parcelgate.exe, and its crash
# build for the crash tests as build-windows/parcelgate_crash.exe beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DPARCELGATE_TESTS=OFF --no-warn-unused-cli >/dev/null
cmake --build build-windows -j "$(nproc)"
