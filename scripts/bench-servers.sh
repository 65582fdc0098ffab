#!/usr/bin/env bash
# The end-to-end bench: installs the servers, builds the program, starts Apache, nginx with
# fcgiwrap, lighttpd, php-fpm and a Node server on free loopback ports in build-bench/servers,
# times uploads through each of them and prints the tables. Every server is stopped at the end.
# Extra arguments go to bench/servers.py (see bench/servers.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bench-servers-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate
work=build-bench/servers
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/servers.py --program build-bench/parcelgate --work "$work" \
  --table build-bench/servers.md --json build-bench/servers.json "$@"
