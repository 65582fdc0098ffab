#!/usr/bin/env bash
# The resumable-upload bench on this machine: installs nginx with fcgiwrap, lighttpd and Apache
# (and Node.js with npm when missing) and the pinned npm packages, builds the program in
# build-bench/, and times tus-js-client uploads to it under nginx (CGI and FastCGI), lighttpd and
# Apache (FastCGI) and to @tus/server (tests/resumable/bench.mjs).
# Arguments go on to the bench: --size MiB (default 1024), --runs N (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
ensure_packages nginx fcgiwrap lighttpd apache2 python3 cmake g++ ninja-build
ensure_node
npm ci --prefix tests/resumable --no-audit --no-fund --loglevel=error </dev/null >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate >/dev/null
exec node tests/resumable/bench.mjs --program build-bench/parcelgate "$@"
