#!/usr/bin/python3
"""ClamAV as the site's check: a clamd of the stage's own (scanner.py) with a database holding a
signature for the EICAR test file, and the program under Apache with mod_cgid, its [check]
settings and clamd.conf lines those of docs/deploy.md (recipe.py). A clean file is kept, the
EICAR file is refused with the finding on the page (form, tus-js-client, and Chromium with
examples/upload.htm), a file past Debian's 25M limits is scanned whole, and with clamd stopped
nothing is kept: the form gets the error page, the resumable mode 500 and its upload stays, its
last piece unacknowledged, until the client resumes it with clamd answering. Prints one line per
check and an 'N passed, N failed' line.

Usage: run.py [--program build/parcelgate] [--screenshot PNG] [--keep]"""

import argparse
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "servers"))

from harness import (PATH_ENV, Tally, curl, expect_equal, fail, kept_copies, read,  # noqa: E402
                     temp_files, write)
from http_cases import settle, upload  # noqa: E402
from limits_cases import expect_one_log_line, log_lines  # noqa: E402
from servers import Apache  # noqa: E402

import recipe  # noqa: E402
from scanner import EICAR, UNOFFICIAL, Clamd  # noqa: E402

COMPANION = os.path.join(REPO, "tests", "servers", "companion.py")
FINDING = "stream: Eicar-Test-Signature" + UNOFFICIAL + " FOUND"
BIG_FINDING = "stream: Big-Test-Signature" + UNOFFICIAL + " FOUND"
# Past Debian's StreamMaxLength and MaxFileSize of 25M, within the docs' 50M.
BIG = (b"parcelgate " * (3 << 20))[:30 << 20]
CHECK_FAILED = "Permission denied - the site's check of the upload did not answer"


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(REPO, "build", "parcelgate"))
    parser.add_argument("--screenshot", default=os.path.join(REPO, "build", "browser-screenshots",
                                                             "clamav-refused.png"))
    parser.add_argument("--keep", action="store_true", help="keep the test folder")
    return parser.parse_args()


class Stage:
    """The folders, the files to upload, clamd and Apache of one run."""

    def __init__(self, root, program):
        self.files = os.path.join(root, "files")
        os.makedirs(self.files)
        self.stores = itertools.count()
        self.clean = self.make("clean.txt", b"a clean file\r\n" + bytes(range(256)))
        self.eicar = self.make("eicar.com", EICAR)
        self.big = self.make("big.bin", BIG)
        self.clamd = Clamd(os.path.join(root, "clamd"),
                           [(EICAR, "Eicar-Test-Signature"), (BIG, "Big-Test-Signature")],
                           recipe.clamd_lines())
        self.server = Apache(os.path.join(root, "apache"), program, COMPANION)
        settings = recipe.settings(self.clamd.conf) + "\n[resumable]\nEnabled = yes\n"
        write(os.path.join(self.server.site, "upload.ini"), settings.encode(), 0o644)
        # examples/upload.htm as the form page, for the browser.
        shutil.copy(os.path.join(REPO, "examples", "upload.htm"),
                    os.path.join(self.server.site, "upload.htm"))

    def make(self, name, content):
        path = os.path.join(self.files, name)
        write(path, content)
        return path

    def url(self):
        return self.server.url("upload.cgi")

    def upload_files(self):
        """The resumable mode's files: its uploads folder, which the program makes."""
        folder = self.server.uploads
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def error_page(function, description):
    """The program's error page for a trapped error of function, as the browser receives it."""
    return (b"<html><head><title>Error</title>\r\n"
            b"A server error has occurred.<br>\r\n"
            b"<b>Function:</b>" + function + b"<br>\r\n"
            b"<b>Error info:</b><li>Function: " + function + b"<li>Error: " + description +
            b"</ul>\r\n"
            b"<i>Please</i> note what you were doing when this problem occurred, \r\n"
            b"so we can identify and correct it.  Write down the Web page you were using, \r\n"
            b"any data you may have entered into a form or search box, and \r\n"
            b"anything else that may help us duplicate the problem.  Then contact \r\n"
            b"Tolvane.\r\n"
            b"</body></html>\r\n")


def expect_nothing_left(stage, before):
    settle(stage.server)
    expect_equal("temporary files", temp_files(stage.server.tmpdir), [])
    expect_equal("kept copies", kept_copies(stage.server.site), before)


def post(stage, path):
    return curl(stage.url(), "-F", f"filename=@{path}")


def check_database(stage):
    """clamd loaded the stage's database: the EICAR file is a finding, other bytes are clean."""
    flags = ["--no-summary", "--stream", "-"]
    found = stage.clamd.clamdscan(flags, EICAR)
    expect_equal("EICAR: exit status", found.returncode, 1)
    expect_equal("EICAR: output", found.stdout, f"{FINDING}\n".encode())
    clean = stage.clamd.clamdscan(flags, read(stage.clean))
    expect_equal("clean: exit status", clean.returncode, 0)
    expect_equal("clean: output", clean.stdout, b"stream: OK\n")


def check_clean_kept(stage):
    key, _, name = upload(stage.server, [("filename", stage.clean, b"clean.txt")])
    expect_equal("name", name, b"clean.txt")
    expect_equal("kept copy", read(os.path.join(stage.server.site, f"upload_{key}.dat")),
                 read(stage.clean))
    settle(stage.server)
    expect_equal("temporary files", temp_files(stage.server.tmpdir), [])


def expect_refusal(stage, path, finding):
    """The form's refusal of path: the page of the docs with finding as the reason, nothing
    left, and the log line with the rule."""
    before, before_log = kept_copies(stage.server.site), len(log_lines(stage.server))
    response = post(stage, path)
    status, content_type, page = recipe.refusal()
    expect_equal("status", str(response.status), status.split(" ", 1)[0])
    expect_equal("content type", response.content_type, content_type)
    name = os.path.basename(path).encode()
    expect_equal("page", response.body,
                 page.replace(b"eicar.com", name).replace(FINDING.encode(), finding.encode()))
    expect_nothing_left(stage, before)
    line = expect_one_log_line(
        stage.server, before_log,
        b"outcome=refused method=POST file=" + name + b' reason="' + finding.encode() +
        b'" rule=Command addr=127.0.0.1 ms=N')
    print(f"      Apache error log: {line.decode(errors='replace')}")


def check_eicar_refused(stage):
    expect_refusal(stage, stage.eicar, FINDING)


def check_big_scanned(stage):
    """30 MiB: past Debian's StreamMaxLength (cut off: failed closed) and MaxFileSize (kept
    unscanned); the docs' lines let clamd take it whole and find its own signature."""
    expect_refusal(stage, stage.big, BIG_FINDING)


def tus_upload(stage, path, store=None):
    """One tus-js-client upload of path in pieces of 64 KiB: its upload URL and its last event.
    With store, the client resumes the upload that an earlier run with that store began."""
    # A store of its own, so that the client resumes no earlier upload of the same file.
    store = store or os.path.join(stage.files, f"{next(stage.stores)}.store")
    result = subprocess.run(
        ["node", os.path.join(REPO, "tests", "resumable", "client.mjs"), "--endpoint", stage.url(),
         "--file", path, "--store", store, "--chunk", str(64 << 10)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
        check=False)
    events = [json.loads(line) for line in result.stdout.decode().splitlines() if line]
    if not events:
        fail(f"tus-js-client printed nothing: {result.stderr.decode(errors='replace')}")
    return next((e["url"] for e in events if "url" in e), None), events[-1]


def kept_copy_of(stage, companion):
    key = re.search(r"&key=((?:%3[0-9]){6})$", companion or "")
    if not key:
        fail(f"no key in the companion URL {companion!r}")
    return read(os.path.join(stage.server.site, f"upload_{unquote(key[1])}.dat"))


def check_tus_clean_kept(stage):
    _, end = tus_upload(stage, stage.clean)
    if not end.get("success"):
        fail(f"the upload failed: {end}")
    expect_equal("kept copy", kept_copy_of(stage, end["companion"]), read(stage.clean))


def check_tus_eicar_refused(stage):
    before, files = kept_copies(stage.server.site), stage.upload_files()
    _, end = tus_upload(stage, stage.eicar)
    error = end.get("error", "")
    if "response code: 403, response text: " + FINDING + "\r\n" not in error:
        fail(f"not the refusal with the finding: {end}")
    # A kept upload's record stays (the HEAD of a finished upload names its kept copy); the
    # refused upload's data and record are gone.
    expect_equal("the upload's files", stage.upload_files(), files)
    expect_equal("kept copies", kept_copies(stage.server.site), before)


def check_browser(stage, screenshot):
    os.makedirs(os.path.dirname(screenshot), exist_ok=True)
    result = subprocess.run(
        ["node", os.path.join(HERE, "browser.mjs"), "--url", stage.url(), "--file", stage.eicar,
         "--reason", FINDING, "--screenshot", screenshot],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180,
        check=False)
    output = result.stdout.decode(errors="replace").strip()
    if result.returncode != 0 or not output.endswith("\n1 passed, 0 failed"):
        fail(output)
    print(f"      screenshot: {screenshot}")


def check_form_fails_closed(stage):
    """clamd stopped: clamdscan cannot connect and exits with 2; the error page, nothing kept."""
    before, before_log = kept_copies(stage.server.site), len(log_lines(stage.server))
    response = post(stage, stage.clean)
    expect_equal("status", response.status, 200)
    expect_equal("page", response.body,
                 error_page(b"CheckUpload", b"70 - " + CHECK_FAILED.encode()))
    expect_nothing_left(stage, before)
    stderr = (f"ERROR: Could not connect to clamd on LocalSocket {stage.clamd.socket}: "
              "No such file or directory\\n")
    line = expect_one_log_line(
        stage.server, before_log,
        f'outcome=error method=POST file=clean.txt label=CheckUpload error=70 reason="'
        f'{CHECK_FAILED} (check command \\"/usr/bin/clamdscan\\" exited with 2)" '
        f'check_stderr="{stderr}" addr=127.0.0.1 ms=N'.encode())
    print(f"      Apache error log: {line.decode(errors='replace')}")


def check_tus_fails_closed(stage):
    """clamd stopped: the upload's end gets 500 and the upload stays, its last piece
    unacknowledged, nothing kept and no temporary file left; the client's retries resume that
    upload rather than start others; once clamd answers again, the client resumes it and it is
    kept, and the sweep finds nothing left."""
    before = kept_copies(stage.server.site)
    store = os.path.join(stage.files, f"{next(stage.stores)}.store")
    url, end = tus_upload(stage, stage.clean, store)
    if "response code: 500" not in end.get("error", ""):
        fail(f"not a failure with 500: {end}")
    settle(stage.server)
    expect_equal("kept copies", kept_copies(stage.server.site), before)
    expect_equal("temporary files", temp_files(stage.server.tmpdir), [])
    data = url.rsplit("/", 1)[1] + ".bin"
    expect_equal("data files", [n for n in stage.upload_files() if n.endswith(".bin")], [data])
    response = curl(url, "-I", "-H", "Tus-Resumable: 1.0.0")
    expect_equal("status of the HEAD", response.status, 200)
    size = os.path.getsize(stage.clean)
    offset = re.search(rb"^Upload-Offset: (\d+)\r$", response.body, re.M | re.I)
    if not offset or int(offset[1]) >= size:
        fail(f"the last piece is acknowledged: {response.body!r}")
    stage.clamd.start()
    resumed, end = tus_upload(stage, stage.clean, store)
    expect_equal("the resumed upload's URL", resumed, url)
    if not end.get("success"):
        fail(f"the resumed upload failed: {end}")
    expect_equal("kept copy", kept_copy_of(stage, end["companion"]), read(stage.clean))
    expect_swept(stage, 0)


def expect_swept(stage, count):
    """The sweep hands off the finished uploads that wait for their check: count more kept
    copies of the clean file, and no data left."""
    before = kept_copies(stage.server.site)
    # As the account that runs the program under the server, which owns the uploads.
    user = "www-data" if os.geteuid() == 0 else None
    swept = subprocess.run([stage.server.program, "--sweep-expired"], cwd=stage.server.site,
                           env={"PATH": PATH_ENV, "TMPDIR": stage.server.tmpdir}, user=user,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60, check=False)
    expect_equal("the sweep's exit status and output", (swept.returncode, swept.stdout), (0, b""))
    new = [path for path in kept_copies(stage.server.site) if path not in before]
    expect_equal("new kept copies", [read(path) for path in new], [read(stage.clean)] * count)
    expect_equal("data files", [n for n in stage.upload_files() if n.endswith(".bin")], [])


def run_cases(tally, stage, screenshot):
    tally.run("clamd loads the stage's database: EICAR found, other bytes clean",
              check_database, stage)
    tally.run("form: a clean file is kept", check_clean_kept, stage)
    tally.run("form: the EICAR file is refused, the finding on the page and in the log",
              check_eicar_refused, stage)
    tally.run("form: 30 MiB, past Debian's 25M limits, scanned whole under the docs' lines",
              check_big_scanned, stage)
    tally.run("tus-js-client: a clean file is kept", check_tus_clean_kept, stage)
    tally.run("tus-js-client: the EICAR file is refused with 403, the finding in the error",
              check_tus_eicar_refused, stage)
    tally.run("Chromium, examples/upload.htm: the EICAR refusal's text shown",
              check_browser, stage, screenshot)
    stage.clamd.stop()
    tally.run("clamd stopped, form: the error page, nothing kept", check_form_fails_closed, stage)
    tally.run("clamd stopped, tus-js-client: 500, the last piece unacknowledged until clamd answers, "
              "then the same upload resumed and kept", check_tus_fails_closed, stage)


def main():
    args = arguments()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"no program at {program}: build it first")
    root = tempfile.mkdtemp(prefix="parcelgate-clamav-")
    os.chmod(root, 0o755)
    tally = Tally()
    stage = Stage(root, program)
    try:
        tally.run("clamd starts with the stage's database", stage.clamd.start)
        tally.run("Apache (mod_cgid) starts", stage.server.start)
        if not tally.failed:
            run_cases(tally, stage, os.path.abspath(args.screenshot))
    finally:
        stage.server.stop()
        stage.clamd.stop()
    if tally.failed or args.keep:
        print(f"test folder kept in {root}")
    else:
        shutil.rmtree(root)
    print(tally.summary())
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
