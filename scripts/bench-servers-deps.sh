#!/usr/bin/env bash
# Installs what the end-to-end bench needs on top of the upload bench's own: the web servers,
# php-fpm, fcgiwrap, ab (apache2-utils), curl, and strace for the count of system calls. Quiet
# when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
./scripts/bench-deps.sh
ensure_packages apache2 nginx fcgiwrap lighttpd php-fpm apache2-utils curl strace
