#!/usr/bin/env bash
# The program under real web servers, as a CGI program and as a FastCGI responder: installs
# Apache, lighttpd, nginx with fcgiwrap, curl, strace and htpasswd (apache2-utils, for the login
# cases) when missing, then runs tests/servers against the build in build/ (built when missing).
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."

ensure_packages apache2 apache2-utils lighttpd nginx fcgiwrap curl strace python3 cmake g++ ninja-build
ensure_build all
exec /usr/bin/python3 tests/servers/run_tests.py --program build/parcelgate
