#!/usr/bin/env bash
# Installs what the end-to-end bench needs on top of the upload bench's own: the web servers,
# php-fpm, fcgiwrap, ab (apache2-utils) and curl. Quiet when all are present.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
"$(dirname "$0")/bench-deps.sh"
ensure_packages apache2 nginx fcgiwrap lighttpd php-fpm apache2-utils curl
