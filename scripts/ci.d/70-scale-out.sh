#!/usr/bin/env bash
# Several web servers, one uploads folder: GlusterFS (Debian's glusterfs-server and
# glusterfs-client) brought up in a temporary folder with two FUSE mounts of one volume, nginx with
# fcgiwrap on one and lighttpd on the other, an nginx load balancer in front, and the cases of
# tests/scaleout through it: 200 form uploads at once, the tus-js-client cases, a node killed
# mid-PATCH, the crash matrix's PATCH and hand-off operations on the shared folder, and the
# figures of docs/scale-out.md. Skipped where the machine has no FUSE.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/build.sh

ensure_packages glusterfs-server glusterfs-client nginx fcgiwrap lighttpd strace iproute2 \
  util-linux python3 cmake g++ ninja-build
ensure_node
npm ci --prefix tests/resumable --no-audit --no-fund --loglevel=error </dev/null >/dev/null
ensure_build all
exec timeout 1500 /usr/bin/python3 tests/scaleout/run.py --program build/parcelgate \
  --tests build/parcelgate_tests
