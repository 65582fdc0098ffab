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

# The folders of the system's web servers that a test could reach by mistake (a server started as
# root without a user, nginx -t on a configuration that names none of its temporary folders),
# with owner, group and mode.
system_folders=(/var/lib/nginx /var/log/nginx /var/lib/apache2 /var/log/apache2 /var/cache/apache2
  /var/log/lighttpd /var/cache/lighttpd /var/lib/php /run/php)
system_state() {
  local folder
  for folder in "${system_folders[@]}" /var/lib/nginx/*; do
    [ -d "$folder" ] && stat -c '%n %U:%G %a' "$folder"
  done
  return 0
}

# A folder that was there keeps its owner and mode; one that a package made during the run
# belongs to root or to www-data, as Debian makes them.
system_unchanged() {
  local after changed
  after=$(system_state)
  changed=$(comm -13 <(sort <<<"$system_before") <(sort <<<"$after") |
    while read -r folder owner _; do
      if grep -q "^$folder " <<<"$system_before" || [[ ${owner%%:*} != root && ${owner%%:*} != www-data ]]; then
        echo "$folder $owner"
      fi
    done)
  [ -z "$changed" ] && return 0
  echo "the suite changed system folders of the web servers (now):"
  echo "$changed"
  return 1
}
system_before=$(system_state)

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
run_stage "system folders of the web servers unchanged" system_unchanged
if $in_git; then
  run_stage "source tree unchanged" tree_unchanged
else
  echo "== not a git work tree: the check that the source tree is unchanged is skipped"
fi

((failed == 0)) || printf 'failed: %s\n' "${failures[@]}"
echo "$passed passed, $failed failed"
((failed == 0))
