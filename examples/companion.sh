#!/bin/sh
# A minimal companion for Linux and other POSIX systems. Install it executable next to the
# program, named after it with the extension .vbs (upload.vbs for upload.cgi), and map .vbs to
# CGI in the web server.
#
# After a browser upload the program's redirect brings the browser here with the query
#   file=<percent-encoded file name>&key=<percent-encoded six-digit key>
# and the uploaded bytes wait next to this script as upload_<key>.dat. Started from a command
# line, the program runs this script with the two arguments: file name and key.
#
# This one only shows what it received. A real companion moves the kept copy to where the site
# wants it (the program never deletes it) and does its work there.

LC_ALL=C
export LC_ALL

here=$(dirname "$0")
script=$(basename "$0")
base=${script%.*}

# The value of one query parameter, percent-decoded, then escaped for HTML.
param() {
  awk -v name="$1" 'BEGIN {
    for (i = 0; i < 256; i++) code[sprintf("%02X", i)] = i
    n = split(ENVIRON["QUERY_STRING"], pairs, "&")
    for (p = 1; p <= n; p++) {
      if (index(pairs[p], name "=") != 1) continue
      value = substr(pairs[p], length(name) + 2)
      for (i = 1; i <= length(value); i++) {
        c = substr(value, i, 1)
        hex = toupper(substr(value, i + 1, 2))
        if (c == "%" && hex in code) { c = sprintf("%c", code[hex]); i += 2 }
        if (c == "&") c = "&amp;"; else if (c == "<") c = "&lt;"
        else if (c == ">") c = "&gt;"; else if (c == "\"") c = "&quot;"
        printf "%s", c
      }
      exit
    }
  }'
}

# A name as UTF-8 text. The default form page declares no charset, so a browser sends a
# non-ASCII name in its legacy code page: a name that is not valid UTF-8 is read as
# windows-1252 (as ISO-8859-1 when it holds one of the five bytes that windows-1252 leaves
# undefined).
to_utf8() {
  if printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    printf '%s' "$1"
  elif text=$(printf '%s' "$1" | iconv -f WINDOWS-1252 -t UTF-8 2>/dev/null); then
    printf '%s' "$text"
  else
    printf '%s' "$1" | iconv -f ISO-8859-1 -t UTF-8
  fi
}

# The key names a file next to this script: accept exactly six digits and nothing else.
valid_key() {
  case $1 in
    [0-9][0-9][0-9][0-9][0-9][0-9]) return 0 ;;
    *) return 1 ;;
  esac
}

size_of() {
  if [ -f "$1" ]; then echo "$(wc -c <"$1" | tr -d ' ') bytes"; else echo "no kept copy"; fi
}

if [ -z "$REQUEST_METHOD" ]; then
  # Command line: file name and key as arguments.
  valid_key "$2" || { echo "usage: $0 NAME KEY" >&2; exit 2; }
  echo "received $(to_utf8 "$1") as key $2: $(size_of "$here/${base}_$2.dat")"
  exit 0
fi

file=$(to_utf8 "$(param file)")
key=$(param key)
if ! valid_key "$key"; then
  printf 'Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nNo valid key.\r\n'
  exit 0
fi
size=$(size_of "$here/${base}_$key.dat")

printf 'Content-Type: text/html; charset=utf-8\r\n\r\n'
cat <<EOF
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Upload received</title>
<style>
body { font-family: sans-serif; margin: 3em auto; max-width: 36em; }
th { text-align: left; padding-right: 1em; }
td { font-family: monospace; }
</style></head>
<body>
<h1>Upload received</h1>
<table>
<tr><th>File name</th><td id="file">$file</td></tr>
<tr><th>Key</th><td id="key">$key</td></tr>
<tr><th>Size</th><td id="size">$size</td></tr>
</table>
<p>The file is kept next to the program as ${base}_$key.dat.</p>
<p><a href="$base.cgi">Upload another file</a></p>
</body></html>
EOF
