#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quiet when all are present.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
packages=(cmake g++ ninja-build libgtest-dev strace)
ensure_packages "${packages[@]}"
