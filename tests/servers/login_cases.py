"""A login required by each web server's own basic authentication, configured from the blocks of
the section "Requiring a login" of docs/deploy.md: without credentials, or with a wrong
password, the server answers 401 and the program never runs; with them the upload is kept, and
the log line and the site's check name the user."""

import os
import shutil
import subprocess
import sys

from harness import PATH_ENV, curl, expect_equal, write
from http_cases import FORM_PAGE, check_upload
from limits_cases import expect_one_log_line, log_lines, settings
from servers import Apache, Lighttpd

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "recipes"))
import blocks  # noqa: E402  (the docs' fenced blocks, as the docs check reads them)

DOC = os.path.join(REPO, "docs", "deploy.md")
SECTION = "## Requiring a login"
DOC_USERS = "/etc/parcelgate/htpasswd"
# name, htpasswd's hash option, password: a bcrypt line and an apr1-MD5 line.
ALICE = ("alice", "-B", "correct horse battery staple")
BOB = ("bob", "-m", "another long passphrase")
# The site's check: its standard error, which the log line carries, is the user it was told of.
CHECK = b'#!/bin/sh\nprintf %s "$REMOTE_USER" >&2\n'


def login_blocks():
    """The server blocks of the section, by fence language."""
    with open(DOC, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return {block.info: block.text for block in blocks.fenced_blocks(DOC)
            if start < block.line <= end and block.info in ("apache", "nginx", "lighttpd")}


def replaced(text, old, new):
    if old not in text:
        raise AssertionError(f"docs/deploy.md's login block no longer holds {old!r}")
    return text.replace(old, new)


def login_config(server, users):
    """The section's block for this server, its password file users and its URL prefix the test
    site's /: Apache's and lighttpd's whole, nginx's auth_basic lines (the rest of its server
    block is the one of the tests)."""
    texts = login_blocks()
    if isinstance(server, Apache):
        text = replaced(texts["apache"], " modules/", " /usr/lib/apache2/modules/")
        text = replaced(text, "<Location /upload/>", "<Location />")
    elif isinstance(server, Lighttpd):
        text = replaced(texts["lighttpd"], '("/upload/" =>', '("/" =>')
    else:
        text = "".join(line for line in texts["nginx"].splitlines(True)
                       if line.lstrip().startswith("auth_basic"))
    return replaced(text, DOC_USERS, users)


def require_login(server):
    """Writes the password file and the check into the server's configuration folder and adds
    the login to its configuration; returns the server."""
    users = server.config_path("htpasswd")
    for index, (name, hashing, password) in enumerate((ALICE, BOB)):
        create = ["-c"] if index == 0 else []
        subprocess.run(["htpasswd", "-i", *create, hashing, users, name], input=password.encode(),
                       env={"PATH": PATH_ENV}, capture_output=True, check=True)
    server.added_config = login_config(server, users)
    write(server.config_path("check.sh"), CHECK, 0o755)
    return server


def htpasswd_installed():
    return shutil.which("htpasswd", path=PATH_ENV) is not None


def credentials(user, password=None):
    return ["-u", f"{user[0]}:{user[2] if password is None else password}"]


def folders(server):
    """Every path in the program's folder and its temporary folder."""
    found = []
    for top in (server.site, server.tmpdir):
        for folder, names, files in os.walk(top):
            found.extend(os.path.join(folder, name) for name in names + files)
    return sorted(found)


def header(path, name):
    """The value of the last response's header name (lower case) in a curl -D file."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    values = [line.partition(b":")[2].strip() for line in lines
              if line.partition(b":")[0].strip().lower() == name]
    return values[-1] if values else b""


def check_refused(server, path, options):
    """The server's own 401 with its challenge, and the program did not run: no log line (the
    settings log every request, and the program writes its line before its answer ends) and
    nothing new in its folders."""
    before_log, before_paths = len(log_lines(server)), folders(server)
    headers = server.config_path("headers")
    response = curl(server.url(path), "-D", headers, *options)
    expect_equal("status", response.status, 401)
    challenge = header(headers, b"www-authenticate")
    if not challenge.startswith(b'Basic realm="Parcelgate"'):
        raise AssertionError(f"not the login's challenge: {challenge!r}")
    expect_equal("the program's log lines", log_lines(server)[before_log:], [])
    expect_equal("the program's folders", folders(server), before_paths)


def refused_cases(fixtures):
    """(label, path, curl options) of requests that the login must stop."""
    upload = ["-F", f"filename=@{fixtures.small};filename=small.txt"]
    patch = ["-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: 0",
             "-H", "Content-Type: application/offset+octet-stream", "--data-binary", "hello"]
    return [
        ("the form page without credentials", "upload.cgi", []),
        ("an upload without credentials", "upload.cgi", upload),
        ("an upload with a wrong password", "upload.cgi", credentials(ALICE, "wrong") + upload),
        ("a resumable upload's URL without credentials", "upload.cgi/0123456789abcdef", patch),
        ("the companion without credentials", "upload.vbs?file=small.txt&key=123456", []),
    ]


def check_kept_for_user(server, fixtures):
    """alice's upload (a bcrypt line) goes through to the companion, and the log line names her
    both as the server's user and as what the check was told."""
    before_log = len(log_lines(server))
    key = check_upload(server, [("filename", fixtures.small, b"small.txt")], b"small.txt",
                       *credentials(ALICE))
    size = os.path.getsize(fixtures.small)
    expect_one_log_line(server, before_log,
                        f"outcome=kept method=POST key={key} bytes={size} file=small.txt "
                        "check_stderr=alice user=alice addr=127.0.0.1 ms=N".encode())


def check_form_page_for_user(server):
    """bob's form page (an apr1-MD5 line), and his name in its log line."""
    before_log = len(log_lines(server))
    response = curl(server.url("upload.cgi"), *credentials(BOB))
    expect_equal("status", response.status, 200)
    expect_equal("form page", response.body, FORM_PAGE + b"\r\n")
    expect_one_log_line(server, before_log,
                        b"outcome=form method=GET user=bob addr=127.0.0.1 ms=N")


def run_login_cases(tally, server, fixtures):
    settings(server, "[log]\nRequests = all\n[check]\nCommand = "
             f"{server.config_path('check.sh')}\n[resumable]\nEnabled = yes\n")
    prefix = server.name + " with a login: "
    for label, path, options in refused_cases(fixtures):
        tally.run(prefix + label + " gets 401 and the program does not run", check_refused,
                  server, path, options)
    tally.run(prefix + "an upload with credentials is kept and logged with its user",
              check_kept_for_user, server, fixtures)
    tally.run(prefix + "the form page with an apr1 password names its user",
              check_form_page_for_user, server)
