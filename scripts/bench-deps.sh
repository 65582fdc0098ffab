#!/usr/bin/env bash
# Installs what the upload bench needs: the peers (PHP, Perl CGI.pm, Python multipart, Node busboy
# pinned by bench/package-lock.json) and gnuplot for the plot. Quiet when all are present.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
cd "$(dirname "$0")/.."
packages=(cmake g++ ninja-build php-cgi libcgi-pm-perl python3 python3-multipart)
command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
ensure_packages "${packages[@]}"
ensure_node
[[ -d bench/node_modules/busboy ]] || (cd bench && npm ci --no-audit --no-fund --silent)
