#!/usr/bin/env bash
# The program under real web servers: installs Apache, lighttpd, nginx with fcgiwrap, curl and
# strace when missing, then runs tests/servers against the build in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(apache2 lighttpd nginx fcgiwrap curl strace python3)
commands=(apache2 lighttpd nginx fcgiwrap curl strace /usr/bin/python3)
missing=()
for i in "${!packages[@]}"; do
  PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "${commands[$i]}" >/dev/null || missing+=("${packages[$i]}")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

[ -x build/parcelgate ] || { cmake -S . -B build -G Ninja && cmake --build build; }
exec /usr/bin/python3 tests/servers/run_tests.py --program build/parcelgate
