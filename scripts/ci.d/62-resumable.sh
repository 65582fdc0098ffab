#!/usr/bin/env bash
# Resumable uploads with the real client: installs Apache, lighttpd, nginx with fcgiwrap,
# chromium (and Node.js with npm when missing) and the pinned npm packages, builds the program
# when build/parcelgate is missing, then runs the tus-js-client cases against the program under
# each server, CGI and FastCGI, and against @tus/server (1 GiB under every server, the client
# killed twice under nginx), two servers sharing one uploads folder, the program behind an nginx
# front proxy, the resumable demo page and Uppy from another origin in Chromium, and the
# resumable bench once, small.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/build.sh

ensure_packages apache2 lighttpd nginx fcgiwrap python3 chromium fonts-liberation
ensure_node
for folder in tests/resumable tests/browser; do
  echo "npm ci in $folder"
  npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error </dev/null >/dev/null
done
ensure_build all

echo "tus-js-client cases: @tus/server, Apache (mod_cgid), nginx + fcgiwrap, lighttpd, two servers," \
  "lighttpd behind an nginx front proxy, FastCGI under nginx, lighttpd and Apache (mod_proxy_fcgi)"
node tests/resumable/run.mjs --program build/parcelgate
echo "The resumable demo page in Chromium: CGI under lighttpd, FastCGI under nginx and lighttpd"
node tests/browser/resumable_test.mjs --program build/parcelgate
echo "Uppy in Chromium from another origin ([resumable] AllowedOrigins)"
node tests/browser/cors_test.mjs --program build/parcelgate
echo "The resumable bench, once at 8 MiB (scripts/bench-resumable.sh runs it at 1 GiB)"
node tests/resumable/bench.mjs --program build/parcelgate --size 8 --runs 1
