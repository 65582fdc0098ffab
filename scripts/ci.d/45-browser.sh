#!/usr/bin/env bash
# The upload form in a real browser: installs Debian's chromium (and Node.js with npm when
# missing) and the pinned playwright-core, then runs tests/browser against the build in build/,
# served by scripts/serve.sh. Screenshots go to build/browser-screenshots.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
command -v chromium >/dev/null || missing+=(chromium fonts-liberation)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error </dev/null >/dev/null
[ -x build/parcelgate ] || { cmake -S . -B build -G Ninja && cmake --build build; }
exec node tests/browser/browser_test.mjs --program build/parcelgate
