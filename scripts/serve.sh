#!/usr/bin/env bash
# Serves the upload form on 127.0.0.1: installs what it needs (Debian packages), builds the
# program, sets up a site folder with the program as upload.cgi and the demo companion
# examples/companion.sh as upload.vbs, starts lighttpd and prints the URL once it listens.
# Ctrl-C (or SIGTERM) stops it. Run with --help for the options.
set -euo pipefail
source "$(dirname "$0")/lib/packages.sh"
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
  cat <<'EOF'
usage: scripts/serve.sh [--port N] [--dir DIR] [--program FILE] [--form FILE] [--help]

Builds the program (into build-serve/build), installs it as upload.cgi with the demo companion
examples/companion.sh as upload.vbs, serves it with lighttpd on 127.0.0.1 and prints
"Parcelgate is at http://127.0.0.1:PORT/upload.cgi" once the server listens. Ctrl-C or SIGTERM
stops it.

  --port N        listen on port N; refused when N is taken. Default: 8080, or the first free
                  port above it.
  --dir DIR       the site folder (default build-serve/site). Kept copies land in DIR/www; one
                  instance at a time serves a folder.
  --program FILE  serve this build of the program instead of building one.
  --form FILE     serve FILE as the form page for this run (for example examples/upload.htm,
                  with a progress bar and drag and drop). A page that loads tus.min.js
                  (examples/resumable.htm) also gets tus-js-client's browser build next to it
                  and the resumable mode switched on. Without --form the program's own default
                  form page is served.
  --help          show this text.
EOF
}

# An error in the command line: one line saying what is wrong, then the usage.
usage_error() {
  echo "serve.sh: $1" >&2
  usage >&2
  exit 2
}

# Checks that option $1 has a value in $2.
need_value() {
  if (($# < 2)) || [[ $2 == --* ]]; then usage_error "$1 needs a value"; fi
}

port=""
dir="$repo/build-serve/site"
program=""
form=""
while (($#)); do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --port) need_value "$@"; port=$2; shift 2 ;;
    --dir) need_value "$@"; dir=$2; shift 2 ;;
    --program) need_value "$@"; program=$2; shift 2 ;;
    --form) need_value "$@"; form=$2; shift 2 ;;
    *) usage_error "unknown option: $1" ;;
  esac
done

if [[ -n $port ]] && ! [[ $port =~ ^[0-9]+$ && $port -ge 1 && $port -le 65535 ]]; then
  usage_error "--port needs a number from 1 to 65535, not '$port'"
fi
[[ -z $program || -f $program ]] || usage_error "--program: no such file: $program"
[[ -z $form || -f $form ]] || usage_error "--form: no such file: $form"

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Checked before anything is built or written, so that a taken port leaves a running instance
# and its folder alone.
if [[ -n $port ]] && port_in_use "$port"; then
  echo "serve.sh: port $port is in use; choose another with --port, or leave it out" >&2
  exit 1
fi

# One instance per site folder: the lock is held by the server itself until it ends.
mkdir -p "$dir/server"
dir=$(realpath "$dir")
exec 9>"$dir/server/serve.lock"
if ! flock -n 9; then
  echo "serve.sh: $dir is already served by another scripts/serve.sh; stop it or use --dir" >&2
  exit 1
fi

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
install -m 755 "$program" "$dir/www/upload.cgi"
install -m 755 examples/companion.sh "$dir/www/upload.vbs"

# What --form installs belongs to this run only: a later run removes each such file that is
# still as installed (not edited since), so that a plain run serves the program's default page.
run_files="$dir/server/run-files.sha256"
if [[ -f $run_files ]]; then
  while read -r sum name; do
    [[ -f $dir/www/$name && $(sha256sum <"$dir/www/$name") == "$sum  -" ]] && rm -f "$dir/www/$name"
  done <"$run_files"
  rm -f "$run_files"
fi
if [[ -n $form ]]; then
  installed=(upload.htm)
  install -m 644 "$form" "$dir/www/upload.htm"
  # A page that loads tus.min.js gets tus-js-client's browser build and the resumable mode.
  if grep -q 'tus\.min\.js' "$form"; then
    ensure_node
    npm ci --prefix examples --no-audit --no-fund --loglevel=error </dev/null >/dev/null
    install -m 644 examples/node_modules/tus-js-client/dist/tus.min.js "$dir/www/tus.min.js"
    printf '[resumable]\nEnabled = yes\n' >"$dir/www/upload.ini"
    installed+=(tus.min.js upload.ini)
  fi
  (cd "$dir/www" && sha256sum "${installed[@]}") >"$run_files"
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

# The server inherits the folder's lock. Its start is told by its own log, so that a port taken
# meanwhile by another program is not mistaken for ours.
: >"$dir/server/error.log"
lighttpd -D -f "$dir/server/lighttpd.conf" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server"; exit 0' INT TERM
for _ in $(seq 100); do
  grep -q 'server started' "$dir/server/error.log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null || ! port_in_use "$port"; then
  kill "$server" 2>/dev/null || true
  echo "serve.sh: lighttpd did not start on port $port:" >&2
  tail -n 5 "$dir/server/error.log" >&2
  exit 1
fi
echo "Parcelgate is at http://127.0.0.1:$port/upload.cgi"
echo "Kept copies land in $dir/www; press Ctrl-C to stop."
wait "$server"
