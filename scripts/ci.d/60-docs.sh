#!/usr/bin/env bash
# The README's and the docs' blocks as written: shell blocks run in a fresh copy of the
# repository, server snippets checked by apache2 -t, nginx -t and lighttpd -tt, settings
# snippets loaded by the program (tests/docs/run_blocks.py says how). Uses build/ (built when
# missing) for the settings snippets; apache2-utils for the login section's htpasswd.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."
ensure_packages apache2 apache2-utils nginx lighttpd curl git python3 cmake g++ ninja-build
ensure_build parcelgate
# The check itself: each of the eight blocks of tests/docs/broken.md must fail.
broken=$(timeout 300 /usr/bin/python3 tests/docs/run_blocks.py --program build/parcelgate \
  tests/docs/broken.md | tail -n 1 || true)
[[ $broken == "0 passed, 8 failed" ]] || { echo "tests/docs/broken.md: $broken" >&2; exit 1; }
echo "tests/docs/broken.md: all 8 blocks refused"
exec timeout 1500 /usr/bin/python3 tests/docs/run_blocks.py --program build/parcelgate
