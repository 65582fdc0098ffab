#!/usr/bin/env bash
# The Windows build: installs the mingw-w64 cross compiler and wine when missing, builds
# build-windows/parcelgate.exe and runs the end-to-end cases against it under wine.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The preloader reserves the address ranges that wine needs before anything else can take them;
# without it a start fails now and then.
packages=(g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 wine64-preloader)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

./scripts/build-windows.sh
[ -x build/parcelgate_tests ] || { cmake -S . -B build -G Ninja && cmake --build build; }

export PARCELGATE_WINE_EXE="$PWD/build-windows/parcelgate.exe"
filter='*/wine'
# A filter that selects nothing would pass silently: the wine cases must be there.
build/parcelgate_tests --gtest_list_tests --gtest_filter="$filter" | grep -q '/wine ' ||
  { echo "no wine cases found" >&2; exit 1; }
timeout 900 build/parcelgate_tests --gtest_filter="$filter" --gtest_brief=1
