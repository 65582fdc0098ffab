#!/usr/bin/env bash
# Every shell script of the repository passes shellcheck: the scripts, the CI entry and the
# POSIX companion.
set -euo pipefail
source "$(dirname "$0")/../lib/packages.sh"
cd "$(dirname "$0")/../.."
ensure_packages shellcheck
mapfile -t scripts < <(git ls-files '*.sh' .ci/run 2>/dev/null || find . -name '*.sh' -not -path './build*')
echo "shellcheck: ${#scripts[@]} scripts"
shellcheck "${scripts[@]}"
