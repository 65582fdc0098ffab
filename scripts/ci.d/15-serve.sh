#!/usr/bin/env bash
# scripts/serve.sh's options, their errors, a taken port and a one-run --form page, against the
# build in build/ (built when missing); and scripts/lib/packages.sh waiting for apt's locks.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."
ensure_packages lighttpd curl python3 cmake g++ ninja-build
ensure_build parcelgate
timeout 120 /usr/bin/python3 tests/scripts/packages_test.py
exec timeout 300 /usr/bin/python3 tests/scripts/serve_test.py --program build/parcelgate
