#!/usr/bin/env bash
# Serves the upload form on 127.0.0.1: installs what it needs (Debian packages), builds the
# program, sets up a site folder with the program as upload.cgi and the demo companion
# examples/companion.sh as upload.vbs, starts lighttpd in the foreground and prints the URL.
# Ctrl-C (or SIGTERM) stops it.
#
# Options:
#   --port N        port to listen on (default 8080, or the next free one above it)
#   --dir DIR       site folder (default build-serve/site); kept copies stay there
#   --program FILE  serve this build of the program instead of building one
#   --form FILE     install FILE as the form page (for example examples/upload.htm); a page
#                   that loads tus.min.js (examples/resumable.htm) also gets tus-js-client's
#                   browser build next to it and the resumable mode switched on
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
cd "$(dirname "$0")/.."
repo=$PWD

port=""
dir="$repo/build-serve/site"
program=""
form=""
while (($#)); do
  case $1 in
    --port) port=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --form) form=$2; shift 2 ;;
    *) echo "usage: $0 [--port N] [--dir DIR] [--program FILE] [--form FILE]" >&2; exit 2 ;;
  esac
done


port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if [[ -z $program ]]; then
  ensure_packages lighttpd cmake g++ ninja-build
  echo "Building..."
  cmake -S . -B build-serve/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELGATE_TESTS=OFF >/dev/null
  cmake --build build-serve/build >/dev/null
  program=build-serve/build/parcelgate
else
  ensure_packages lighttpd
fi
program=$(realpath "$program")

if [[ -z $port ]]; then
  port=8080
  while port_in_use "$port"; do port=$((port + 1)); done
fi

mkdir -p "$dir/www" "$dir/tmp" "$dir/server/body"
dir=$(realpath "$dir")
install -m 755 "$program" "$dir/www/upload.cgi"
install -m 755 examples/companion.sh "$dir/www/upload.vbs"
[[ -z $form ]] || install -m 644 "$form" "$dir/www/upload.htm"
if [[ -n $form ]] && grep -q 'tus\.min\.js' "$form"; then
  command -v npm >/dev/null || ensure_packages nodejs npm
  npm ci --prefix examples --no-audit --no-fund --loglevel=error </dev/null >/dev/null
  install -m 644 examples/node_modules/tus-js-client/dist/tus.min.js "$dir/www/tus.min.js"
  printf '[resumable]\nEnabled = yes\n' >"$dir/www/upload.ini"
fi

cat >"$dir/server/lighttpd.conf" <<EOF
server.document-root = "$dir/www"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_access", "mod_setenv", "mod_cgi")
server.upload-dirs = ("$dir/server/body")
server.errorlog = "$dir/server/error.log"
index-file.names = ("upload.cgi")
cgi.assign = (".cgi" => "", ".vbs" => "")
setenv.add-environment = ("TMPDIR" => "$dir/tmp")
# Kept copies, the page files, the settings and the uploads folder are the program's business,
# not the web's.
url.access-deny = (".dat", ".htm", ".html", ".ini")
\$HTTP["url"] =~ "^/upload/" { url.access-deny = ("") }
EOF

echo "Parcelgate is at http://127.0.0.1:$port/upload.cgi"
echo "Kept copies land in $dir/www; press Ctrl-C to stop."
exec lighttpd -D -f "$dir/server/lighttpd.conf"
