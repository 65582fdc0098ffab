#!/usr/bin/env bash
# Keeps the end-to-end bench working: one upload of 1 MiB per row through every server, then 200
# uploads at once through nginx for the program and for php-fpm, then the count of system calls
# of one traced upload per row. Times are printed for the record only; nothing here passes or
# fails on them.
set -euo pipefail
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."
./scripts/bench-servers-deps.sh
ensure_build parcelgate
# A folder of the system's temporary directory, not of the clone: the servers' workers run as
# www-data, which a clone in a private folder (a home folder, a mktemp -d folder) keeps out.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout 300 /usr/bin/python3 bench/servers.py --program build/parcelgate --work "$work" \
  --sizes 1M --rounds 1 --load-rounds 1 --requests 200 --concurrency 200
timeout 120 /usr/bin/python3 bench/servers.py --program build/parcelgate --work "$work/syscalls" \
  --syscalls 1M --workers 2
