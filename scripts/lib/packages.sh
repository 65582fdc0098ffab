# shellcheck shell=bash
# Sourced by the scripts that need Debian packages: ensure_packages installs the ones that are not
# installed yet, quietly, with sudo when not root; it does nothing when all are there. Another
# apt or dpkg at work (a second install, a new machine's unattended upgrades) holds apt's locks:
# each apt-get then waits for them, up to APT_LOCK_WAIT seconds (600 by default), saying so once.
# ensure_node installs Node.js and npm from Debian when either is missing; one installed outside
# Debian's packages is used as it is.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing ${missing[*]}..."
  apt_get update -qq || return 1
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt_get ARG...: apt-get ARG..., retried while another process holds a lock of apt or dpkg.
apt_get() {
  local sudo=() output waited=0 limit=${APT_LOCK_WAIT:-600}
  ((EUID == 0)) || sudo=(sudo)
  while ! output=$("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null 2>&1); do
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' \
      <<<"$output"; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    if ((waited >= limit)); then
      printf '%s\n' "$output" >&2
      echo "Gave up waiting for apt's lock after ${limit} s." >&2
      return 1
    fi
    ((waited)) || echo "Waiting for another apt or dpkg to finish (up to ${limit} s): $(
      grep -m 1 -E 'lock' <<<"$output")"
    sleep 2
    waited=$((waited + 2))
  done
}

ensure_node() {
  local missing=()
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  ((${#missing[@]} == 0)) || ensure_packages "${missing[@]}"
}
