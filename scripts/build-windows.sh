#!/usr/bin/env bash
# Cross-builds the statically linked Windows program as build-windows/parcelgate.exe, and beside it
# what the tests run under wine: its crash build, parcelgate_crash.exe, and fastcgi_pipe.exe, which
# starts the program on a named pipe and talks FastCGI to it as IIS does.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DPARCELGATE_TESTS=ON --no-warn-unused-cli >/dev/null
cmake --build build-windows -j "$(nproc)"
