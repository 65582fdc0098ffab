#!/usr/bin/env bash
# Installs what the upload bench needs: the peers (PHP, Perl CGI.pm, Python multipart, Node busboy
# pinned by bench/package-lock.json) and gnuplot for the plot. Quiet when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake g++ ninja-build php-cgi libcgi-pm-perl python3 python3-multipart gnuplot-nox)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  if [[ $p == gnuplot-nox ]] && command -v gnuplot >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi
[[ -d bench/node_modules/busboy ]] || (cd bench && npm ci --no-audit --no-fund --silent)
