#!/usr/bin/env bash
# The upload form in a real browser: installs Debian's chromium, lighttpd, nginx with fcgiwrap
# (and Node.js with npm when missing) and the pinned playwright-core, then runs tests/browser
# against the build in build/ (built when missing), served by scripts/serve.sh and as a FastCGI
# responder under nginx and lighttpd. Screenshots go to build/browser-screenshots.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."

# A Node.js installed outside Debian's packages is used as it is.
packages=(chromium fonts-liberation lighttpd nginx fcgiwrap python3 cmake g++ ninja-build)
ensure_packages "${packages[@]}"
ensure_node

npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error </dev/null >/dev/null
ensure_build all
exec node tests/browser/browser_test.mjs --program build/parcelgate
