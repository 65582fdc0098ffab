#!/usr/bin/env bash
# Bounded fuzzing: each libFuzzer target for about a minute over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec ./scripts/fuzz.sh "${PARCELGATE_FUZZ_SECONDS:-60}"
