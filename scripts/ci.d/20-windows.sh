#!/usr/bin/env bash
# The Windows build: installs the mingw-w64 cross compiler and wine when missing, builds
# build-windows/parcelgate.exe, its crash build parcelgate_crash.exe and the test helper
# fastcgi_pipe.exe, and runs the end-to-end cases, the crash matrix and the FastCGI case on a named
# pipe against them under wine.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."

# The preloader reserves the address ranges that wine needs before anything else can take them;
# without it a start fails now and then.
packages=(g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 wine64-preloader)
ensure_packages "${packages[@]}"

echo "Building build-windows/parcelgate.exe and parcelgate_crash.exe with mingw-w64..."
./scripts/build-windows.sh
# The DLLs that docs/windows.md says the program needs, and no other.
imports=$(x86_64-w64-mingw32-objdump -p build-windows/parcelgate.exe | sed -n 's/^\tDLL Name: //p')
[[ $imports == $'bcrypt.dll\nCRYPT32.dll\nKERNEL32.dll\nmsvcrt.dll' ]] ||
  { echo "parcelgate.exe imports other DLLs than docs/windows.md names: ${imports//$'\n'/ }" >&2; exit 1; }
ensure_build all

export PARCELGATE_WINE_EXE="$PWD/build-windows/parcelgate.exe"
filter='*/wine'
# A filter that selects nothing would pass silently: the wine cases must be there. The list is
# taken whole first: grep -q in a pipe quits at its first match, and with pipefail the list's
# writer, cut off by the closed pipe, would fail the stage.
list=$(build/parcelgate_tests --gtest_list_tests --gtest_filter="$filter")
count=$(grep -c '/wine ' <<<"$list" || true)
((count > 0)) || { echo "no wine cases found" >&2; exit 1; }
# Every case starts wine processes: about half a minute for the end-to-end cases and two minutes
# for the crash matrix (tests/resumable_crash_e2e_test.cpp: about a hundred stopped runs of
# parcelgate_crash.exe, each followed by the requests of its client).
# Each case is printed as it runs.
echo "Running the $count end-to-end cases against parcelgate.exe under wine..."
timeout 1500 build/parcelgate_tests --gtest_filter="$filter"
