#!/usr/bin/env bash
# Installs what the tests need, builds the program and runs every test: the unit and end-to-end
# suite first (one stage), then each further stage in scripts/ci.d in name order, then a check that
# the suite left the source tree as it found it. Every stage runs even when an earlier one failed;
# the last line counts them as "N passed, M failed" and the exit status is non-zero when any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit

passed=0
failed=0
failures=()

# Runs one stage (a name and a command) and counts it.
run_stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "== $name: passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "== $name: FAILED in $((SECONDS - start)) s"
  fi
}

unit_suite() {
  ./scripts/install-deps.sh &&
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build -j "$(nproc)" &&
    ctest --test-dir build --output-on-failure -j "$(nproc)"
}

# What git sees of the work tree: changed and untracked files with a digest of their contents.
tree_state() {
  git status --porcelain --untracked-files=all
  { git diff HEAD --binary; git ls-files --others --exclude-standard -z | xargs -0r cat; } | sha1sum
}

tree_unchanged() {
  local after
  after=$(tree_state)
  [[ $after == "$tree_before" ]] && return 0
  echo "the suite changed the source tree; git status before and after:"
  diff <(echo "$tree_before") <(echo "$after")
  return 1
}

tree_before=""
in_git=false
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  in_git=true
  tree_before=$(tree_state)
fi

run_stage "unit and end-to-end suite (ctest)" unit_suite
for stage in scripts/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  run_stage "$stage" bash "$stage"
done
if $in_git; then
  run_stage "source tree unchanged" tree_unchanged
else
  echo "== not a git work tree: the check that the source tree is unchanged is skipped"
fi

((failed == 0)) || printf 'failed: %s\n' "${failures[@]}"
echo "$passed passed, $failed failed"
((failed == 0))
