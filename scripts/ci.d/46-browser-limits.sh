#!/usr/bin/env bash
# The refusal page in a real browser: Debian's chromium uploads a 200 MiB file through Apache
# with mod_cgid and through nginx straight to the program as a FastCGI responder against
# MaxRequestBytes = 10M and must show the page, not a connection error.
# Screenshots go to build/browser-screenshots.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."

ensure_packages apache2 nginx fcgiwrap chromium fonts-liberation python3
# Node.js and npm may come from elsewhere than Debian; they are installed only when missing.
ensure_node
npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error </dev/null >/dev/null
ensure_build all
exec timeout 600 node tests/browser/limits_test.mjs --program build/parcelgate
