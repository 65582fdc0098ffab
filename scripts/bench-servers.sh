#!/usr/bin/env bash
# The end-to-end bench: installs the servers, builds the program, starts Apache, nginx with
# fcgiwrap, lighttpd, php-fpm and a Node server on free loopback ports in a folder of its own
# under /tmp, times uploads through each of them and prints the tables. Every server is stopped
# and the folder removed at the end. The folder is not in the clone: Apache's and php-fpm's
# workers run as www-data, which cannot enter a clone whose parent folders are 0700.
# Extra arguments go to bench/servers.py (see bench/servers.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bench-servers-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
cmake --build build-bench --target parcelgate
work=$(mktemp -d /tmp/parcelgate-bench-servers.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/servers.py --program build-bench/parcelgate --work "$work" \
  --table build-bench/servers.md --json build-bench/servers.json "$@"
