#!/usr/bin/env bash
# The Debian 12 recipes of docs/deploy.md as written: each server's recipe in a fresh Debian root
# of its own (made with mmdebstrap from this machine's package sources, cached in
# build-recipes/), in namespaces that keep the machine as it is, then a form upload, a refusal,
# the error page, a resumable upload with tus-js-client and the fetch of every file that is not
# for the public, through the real server (tests/recipes/run_recipes.py says how).
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
cd "$(dirname "$0")/../.."

ensure_packages mmdebstrap slirp4netns util-linux iproute2 curl python3 git
ensure_node
npm ci --prefix tests/resumable --no-audit --no-fund --loglevel=error </dev/null >/dev/null
exec timeout 1500 /usr/bin/python3 tests/recipes/run_recipes.py
