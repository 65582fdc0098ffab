#!/usr/bin/env bash
# ClamAV as the site's check: installs Debian's clamav-daemon and clamdscan, Apache, chromium
# (and Node.js with npm when missing) and the pinned npm packages of tests/resumable and
# tests/browser, builds the program when build/parcelgate is missing, then runs tests/clamav: a
# clamd of its own in a temporary folder, with a signature database of its own for the EICAR
# test file (no network for the official ones), and the [check] settings of docs/deploy.md under
# Apache with mod_cgid, through curl, tus-js-client and Chromium. Debian's clamav services are
# neither started nor stopped here; where the install starts them, they share nothing with the
# stage's clamd.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/build.sh

ensure_packages clamav-daemon clamdscan apache2 curl python3 chromium fonts-liberation
ensure_node
for folder in tests/resumable tests/browser; do
  npm ci --prefix "$folder" --no-audit --no-fund --loglevel=error </dev/null >/dev/null
done
ensure_build parcelgate
exec timeout 300 /usr/bin/python3 tests/clamav/run.py --program build/parcelgate
