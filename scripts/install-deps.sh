#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quiet when all are present.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
# nettle-dev: SHA-1, SHA-256 and Base64 of the resumable mode, linked statically into the program.
packages=(cmake g++ ninja-build libgtest-dev nettle-dev strace)
ensure_packages "${packages[@]}"
