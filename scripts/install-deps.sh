#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quiet when all are present.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
# nettle-dev: SHA-1, SHA-256 and Base64 of the resumable mode, linked statically into the program.
# libmagic-dev, libmagic-mgc: content identification from a file's bytes, and its type database.
# zlib1g-dev, libbz2-dev, liblzma-dev: the static archives that libmagic.a refers to.
packages=(cmake g++ ninja-build libgtest-dev nettle-dev libmagic-dev libmagic-mgc
  zlib1g-dev libbz2-dev liblzma-dev strace)
ensure_packages "${packages[@]}"
