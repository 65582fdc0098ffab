#!/usr/bin/env bash
# Keeps the upload bench working: every row once at 1 MiB, the plot, the rows of a second build
# (the same program under another name), the rows with each of --settings and the PATCH rows on a
# tmpfs included. Times are printed for the record only; nothing here passes or fails on them.
# Builds build/ when it is missing.
set -euo pipefail
source "$(dirname "$0")/../lib/build.sh"
cd "$(dirname "$0")/../.."
./scripts/bench-deps.sh
ensure_build parcelgate
work=$(mktemp -d "$PWD/build/bench-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp build/parcelgate "$work/second"
/usr/bin/python3 bench/run.py --program build/parcelgate --work "$work" --sizes 1M --rounds 1 \
  --get-rounds 3 --plot "$work/plot.png" --compare "$work/second" --tmpfs --settings digest \
  --settings types --table "$work/table.md"
grep -q '^| parcelgate second (pipe) |' "$work/table.md"
grep -q '^| PATCH second tmpfs (pipe) |' "$work/table.md"
grep -q '^| PATCH types tmpfs (pipe) | 1M stress |' "$work/table.md"
grep -q '^| parcelgate digest (file) | 1M random |' "$work/table.md"
