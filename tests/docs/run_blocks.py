"""Runs or checks every fenced block of README.md and docs/*.md, so that what they show keeps
working as written.

The fence's language says what happens to a block:

  sh                        run by bash (-e, pipefail) as written, from the root of a fresh
                            copy of the repository (the tracked and new files of this work
                            tree, nothing ignored). Each Markdown file gets its own copy, and
                            its blocks run in order in it, so a later block may use what an
                            earlier one built.
  apache, nginx, lighttpd   checked with the server's own syntax check (apache2 -t, nginx -t,
                            lighttpd -tt) in a temporary configuration that includes the
                            block: apache's with the base modules that Debian's default
                            configuration loads, nginx's inside http { }, lighttpd's at the
                            top level; a key that lighttpd does not know
                            fails too.
  ini                       loaded as the program's settings file: the program is installed
                            in a temporary folder with the block as its BaseName.ini and
                            answers a GET; an error page fails the block.
  text, console             shown output: not run.
  sh debian [SERVER...]     a step of a Debian 12 recipe (docs/deploy.md): not run here, where
                            it would change the machine, but by the recipes stage
                            (scripts/ci.d/65-recipes.sh, tests/recipes), in a fresh Debian root
                            for each server named (apache, nginx, lighttpd, nginx-fastcgi,
                            apache-fastcgi, lighttpd-fastcgi; none: all six).
                            Here the block fails unless that stage runs it: it must lie in a
                            file that the stage reads and name only servers it knows.
  sh scale-out ROLE         a step of the GlusterFS setup of docs/scale-out.md, for the machines
                            of ROLE (storage, volume, web): not run here, but by the scale-out
                            stage (scripts/ci.d/70-scale-out.sh, tests/scaleout/recipe.py),
                            which brings its bed up with these blocks. Here the block fails
                            unless it lies in docs/scale-out.md and names a role the stage runs.

Any other language, or a fence without one, fails.

Two command lines of the sh blocks cannot run as written inside a bounded, unattended run, and
are carried out this way instead (the rest of the block runs as written):

  bash scripts/serve.sh ...  runs until Ctrl-C: it is started in the background, its URL is
                             awaited (up to 10 minutes, for its first build), fetched with
                             curl, which must answer 200, and then it is stopped with SIGTERM,
                             which serve.sh takes as it takes Ctrl-C.
  bash scripts/test.sh       the suite that this runner is part of: reported as skipped.

A server that a block starts in the background itself (with &) is the block's own business:
the block must stop it.

Usage: run_blocks.py --program PATH [FILE.md ...]   (default: README.md and docs/*.md)
Ends with "N passed, M failed"; the exit status is 1 when any block failed.
"""

import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "recipes"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "scaleout"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "servers"))
import blocks as recipes  # noqa: E402
import recipe as scale_out  # noqa: E402

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SHOWN = {"text", "console"}
SH_TIMEOUT = 900


# Replacements for the two command lines that cannot run as written (see above).
SERVE_LINE = re.compile(r"^(\s*)bash scripts/serve\.sh\b([^#&]*?)\s*(#.*)?$")
TEST_LINE = re.compile(r"^(\s*)bash scripts/test\.sh\b.*$")
PRELUDE = r"""
docs_serve() {
  local log status
  log=$(mktemp)
  "$@" >"$log" 2>&1 &
  local server=$!
  for _ in $(seq 600); do
    grep -q ' is at http' "$log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 1
  done
  local url
  url=$(grep -o 'http://[^ ]*' "$log" | head -n 1 || true)
  if [ -z "$url" ]; then
    echo "docs: $* printed no URL:" >&2
    cat "$log" >&2
    kill "$server" 2>/dev/null || true
    return 1
  fi
  status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  echo "docs: $* serves $url (HTTP $status); stopping it with SIGTERM"
  kill -TERM "$server"
  wait "$server" || true
  rm -f "$log"
  [ "$status" = 200 ]
}
"""


def blocks_of(path):
    """The fenced blocks of one Markdown file (tests/recipes/blocks.py reads them)."""
    return recipes.fenced_blocks(path)


def block_name(block):
    return f"{block.name()} {block.info or '(none)'}"


def fresh_copy(work):
    """The tracked and new (not ignored) files of the work tree, copied with their modes."""
    copy = os.path.join(work, "repo")
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=REPO, stdout=subprocess.PIPE, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = os.path.join(REPO, name)
        if not os.path.isfile(source):
            continue  # deleted in the work tree
        target = os.path.join(copy, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    return copy


def with_replacements(text):
    out = []
    for line in text.split("\n"):
        if TEST_LINE.match(line):
            indent = TEST_LINE.match(line).group(1)
            out.append(f"{indent}echo 'docs: skipped bash scripts/test.sh, the suite that runs "
                       "this check'")
            continue
        serve = SERVE_LINE.match(line)
        if serve and not line.rstrip().endswith("&"):
            out.append(f"{serve.group(1)}docs_serve bash scripts/serve.sh{serve.group(2)}")
            continue
        out.append(line)
    return PRELUDE + "\n".join(out)


def run_sh(block, copy):
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", with_replacements(block.text)],
                            cwd=copy, stdin=subprocess.DEVNULL, timeout=SH_TIMEOUT,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    return result.returncode == 0, result.stdout.decode(errors="replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_check(command, cwd):
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120, check=False)
    return result.returncode == 0, result.stdout.decode(errors="replace")


APACHE_BASE_MODULES = ["mpm_event", "authz_core", "authz_host", "authn_core", "mime", "env",
                       "alias", "dir", "setenvif", "headers", "rewrite"]


def check_apache(block, work):
    with open(os.path.join(work, "snippet.conf"), "w", encoding="utf-8") as f:
        f.write(block.text)
    modules = "".join(f"LoadModule {m}_module modules/mod_{m}.so\n" for m in APACHE_BASE_MODULES)
    with open(os.path.join(work, "httpd.conf"), "w", encoding="utf-8") as f:
        f.write(f'ServerRoot "/usr/lib/apache2"\nServerName localhost\n'
                f"Listen 127.0.0.1:{free_port()}\nPidFile {work}/httpd.pid\n"
                f"ErrorLog {work}/error.log\nDefaultRuntimeDir {work}\n{modules}"
                f"Include {work}/snippet.conf\n")
    return run_check(["apache2", "-t", "-f", os.path.join(work, "httpd.conf")], work)


def check_nginx(block, work):
    shutil.copy("/etc/nginx/fastcgi_params", work)
    shutil.copy("/etc/nginx/mime.types", work)
    with open(os.path.join(work, "snippet.conf"), "w", encoding="utf-8") as f:
        f.write(block.text)
    # Every path nginx -t would touch lies in the check's folder: as root it makes the body and
    # FastCGI temporary folders and hands them to its worker user, and the compiled-in ones are
    # Debian's own /var/lib/nginx/*, which the system nginx then cannot use.
    temp_paths = "".join(f"  {kind}_temp_path {work}/{kind};\n"
                         for kind in ("client_body", "fastcgi", "proxy", "scgi", "uwsgi"))
    with open(os.path.join(work, "nginx.conf"), "w", encoding="utf-8") as f:
        f.write(f"error_log {work}/error.log;\npid {work}/nginx.pid;\nevents {{}}\n"
                f"http {{\n  access_log {work}/access.log;\n{temp_paths}"
                f"  include mime.types;\n  include snippet.conf;\n}}\n")
    return run_check(["nginx", "-t", "-e", os.path.join(work, "error.log"), "-p", work + "/",
                      "-c", os.path.join(work, "nginx.conf")], work)


def check_lighttpd(block, work):
    with open(os.path.join(work, "snippet.conf"), "w", encoding="utf-8") as f:
        f.write(block.text)
    with open(os.path.join(work, "lighttpd.conf"), "w", encoding="utf-8") as f:
        f.write(f'server.document-root = "{work}"\nserver.bind = "127.0.0.1"\n'
                f"server.port = {free_port()}\nserver.errorlog = \"{work}/error.log\"\n"
                f'server.modules = ()\ninclude "{work}/snippet.conf"\n')
    ok, output = run_check(["lighttpd", "-tt", "-f", os.path.join(work, "lighttpd.conf")], work)
    # lighttpd only warns about a key it does not know, which in a snippet is a mistake.
    return ok and "unknown config-key" not in output, output


def check_ini(block, work, program):
    shutil.copy(program, os.path.join(work, "upload.cgi"))
    with open(os.path.join(work, "upload.ini"), "w", encoding="utf-8") as f:
        f.write(block.text)
    os.makedirs(os.path.join(work, "tmp"))
    result = subprocess.run([os.path.join(work, "upload.cgi")], cwd=work,
                            env={"REQUEST_METHOD": "GET", "TMPDIR": os.path.join(work, "tmp")},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60, check=False)
    out = result.stdout.decode(errors="replace")
    return result.returncode == 0 and "A server error has occurred" not in out, out


def check_recipe(block):
    servers = recipes.known(block.path, block.line)
    if servers:
        return True, f"run by scripts/ci.d/65-recipes.sh in the roots of {', '.join(servers)}"
    return False, (f"the recipes stage does not run it: it runs the blocks of "
                   f"{', '.join(os.path.relpath(f, REPO) for f in recipes.RECIPE_FILES)} "
                   f"for {', '.join(recipes.SERVERS)}")


def check_scale_out(block):
    if os.path.realpath(block.path) == scale_out.DOC and scale_out.known(block.info):
        return True, "run by scripts/ci.d/70-scale-out.sh to bring up its bed"
    return False, (f"the scale-out stage runs only the blocks of docs/scale-out.md for the roles "
                   f"{', '.join(scale_out.ROLES)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True, help="the built program, for ini blocks")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    program = os.path.realpath(args.program)
    files = [os.path.realpath(f) for f in args.files] or \
        [os.path.join(REPO, "README.md")] + sorted(glob.glob(os.path.join(REPO, "docs", "*.md")))
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="parcelgate-docs-") as root:
        for index, path in enumerate(files):
            copy = None
            for number, block in enumerate(blocks_of(path)):
                work = os.path.join(root, f"{index}-{number}")
                os.makedirs(work)
                language = block.info
                if language in SHOWN:
                    continue
                if language == "sh":
                    copy = copy or fresh_copy(os.path.join(root, f"copy-{index}"))
                    print(f"..    {block_name(block)}: running", flush=True)
                    ok, output = run_sh(block, copy)
                elif recipes.is_recipe_fence(language):
                    ok, output = check_recipe(block)
                elif language.startswith("sh ") and language.split()[1] == "scale-out":
                    ok, output = check_scale_out(block)
                elif language == "apache":
                    ok, output = check_apache(block, work)
                elif language == "nginx":
                    ok, output = check_nginx(block, work)
                elif language == "lighttpd":
                    ok, output = check_lighttpd(block, work)
                elif language == "ini":
                    ok, output = check_ini(block, work, program)
                else:
                    ok, output = False, ("a fence needs one of sh, sh debian, sh scale-out, "
                                         "apache, nginx, lighttpd, ini, text, console")
                if ok:
                    passed += 1
                    note = f" ({output})" if language.startswith("sh ") else ""
                    print(f"ok    {block_name(block)}{note}", flush=True)
                else:
                    failed += 1
                    print(f"FAIL  {block_name(block)}:\n{output.rstrip()}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
