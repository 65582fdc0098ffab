"""The settings file under each web server: a refusal's status and page as the client receives
them, with nothing left behind, and the operator's log line as it lands in the server's error
log, for a refusal and for a failed upload."""

import contextlib
import os
import re
import subprocess

from harness import (curl, expect_equal, kept_copies, read, temp_files, wait_until, write)
from http_cases import settle
from servers import Lighttpd

LOG_FIELDS = re.compile(rb"time=\S+ outcome=\S+.*? ms=[0-9]+")
# The time field as the program writes it: UTC, ISO 8601, milliseconds.
TIME = re.compile(rb"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")


def refusal_page(what, rule):
    return (b"<html><head><title>Upload refused</title></head><body>\r\n"
            b"<h2>Upload refused</h2>\r\n"
            b"<p>" + what + b"</p>\r\n"
            b"<p>Limit: " + rule + b"</p>\r\n"
            b"</body></html>\r\n")


def settings(server, text):
    write(os.path.join(server.site, "upload.ini"), text.encode(), 0o644)


def error_log(server):
    """Where the server puts the program's standard error: Apache in its error log, nginx in its
    error log (fcgiwrap -f hands it on), lighttpd run in the foreground on its own standard
    error (the journal under systemd); a FastCGI responder's FCGI_STDERR in each server's error
    log."""
    own = isinstance(server, Lighttpd) and not server.resident
    return os.path.join(server.conf, "lighttpd.log" if own else "error.log")


def log_lines(server):
    """The lines of the server's error log that hold a log line of the program."""
    path = error_log(server)
    if not os.path.exists(path):
        return []
    return [line for line in read(path).splitlines() if LOG_FIELDS.search(line)]


def new_log_lines(server, before):
    """The program's log lines written since before lines were there, once they have arrived."""
    wait_until(lambda: len(log_lines(server)) > before, 10)
    return log_lines(server)[before:]


def expect_one_log_line(server, before, want):
    """Exactly one new log line, whose fields (duration aside) are want; returns it whole."""
    lines = new_log_lines(server, before)
    expect_equal("new log lines", len(lines), 1)
    fields = re.sub(rb" ms=[0-9]+", b" ms=N", LOG_FIELDS.search(lines[0]).group(0))
    fields = TIME.sub(b"time=T ", fields)
    expect_equal("log line", fields, want)
    return lines[0]


def expect_refused(server, response, before_kept, page):
    """A 413 with the whole refusal page, and nothing left behind once the server is done."""
    expect_equal("status", response.status, 413)
    expect_equal("page", response.body, page)
    settle(server)
    expect_equal("temporary files", temp_files(server.tmpdir), [])
    expect_equal("kept copies", kept_copies(server.site), before_kept)


def check_file_refusal(server, fixtures):
    settings(server, "[limits]\nMaxFileBytes = 1K\n")
    before_kept, before_log = kept_copies(server.site), len(log_lines(server))
    response = curl(server.url("upload.cgi"), "-F", f"filename=@{fixtures.small};filename=small.txt")
    expect_equal("content type", response.content_type, "text/html")
    expect_refused(server, response, before_kept, refusal_page(
        b"The file &quot;small.txt&quot; is larger than this site accepts.",
        b"MaxFileBytes = 1024 bytes (1 KiB) per file."))
    line = expect_one_log_line(
        server, before_log,
        b"time=T outcome=refused method=POST file=small.txt limit=MaxFileBytes addr=127.0.0.1 ms=N")
    print(f"      {server.name} error log: {line.decode(errors='replace')}")


def check_request_refusal(server, fixtures):
    settings(server, "[limits]\nMaxRequestBytes = 10M\n")
    before_kept = kept_copies(server.site)
    response = curl(server.url("upload.cgi"), "-F", f"filename=@{fixtures.big}")
    expect_refused(server, response, before_kept, refusal_page(
        b"The upload is larger than this site accepts.",
        b"MaxRequestBytes = 10485760 bytes (10 MiB) per request."))


def check_streaming_refusal(server, fixtures):
    """The refusal comes with most of a large body still unsent: the program takes the rest, so
    that a server which streams the body (Apache) still delivers the page."""
    settings(server, "[limits]\nMaxFileBytes = 1M\n")
    before_kept = kept_copies(server.site)
    response = curl(server.url("upload.cgi"), "-F", f"filename=@{fixtures.big};filename=big.bin")
    expect_refused(server, response, before_kept, refusal_page(
        b"The file &quot;big.bin&quot; is larger than this site accepts.",
        b"MaxFileBytes = 1048576 bytes (1 MiB) per file."))


def check_failed_upload_log(server):
    os.remove(os.path.join(server.site, "upload.ini"))
    before_log = len(log_lines(server))
    response = curl(server.url("upload.cgi"), "-H", "Content-Type: multipart/form-data; boundary=b",
                    "--data-binary", "")
    expect_equal("status", response.status, 200)
    if b"<b>Function:</b>DecodeMultiPart<br>" not in response.body:
        raise AssertionError(f"not the error page: {response.body[:300]!r}")
    line = expect_one_log_line(
        server, before_log,
        b'time=T outcome=error method=POST label=DecodeMultiPart error=5'
        b' reason="Invalid procedure call or argument" addr=127.0.0.1 ms=N')
    print(f"      {server.name} error log: {line.decode(errors='replace')}")


def expect_error_page(response, function):
    """The error page of function, whole as far as its end, delivered with status 200."""
    expect_equal("status", response.status, 200)
    if f"<b>Function:</b>{function}<br>".encode() not in response.body or \
            not response.body.endswith(b"</body></html>\r\n"):
        raise AssertionError(f"not the error page of {function}: {response.body[:300]!r}")


@contextlib.contextmanager
def full_temp_folder(server):
    """The server's temporary folder on a small tmpfs of its own, filled to the last byte; the
    mount is undone afterwards. None when this machine does not let the test mount."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=1777", "parcelgate",
                              server.tmpdir], capture_output=True, check=False).returncode == 0
    try:
        if mounted:
            subprocess.run(["dd", "if=/dev/zero", f"of={server.tmpdir}/filler", "bs=4k"],
                           capture_output=True, check=False)
        yield mounted or None
    finally:
        if mounted:
            subprocess.run(["umount", server.tmpdir], check=True)


def check_error_page_after_failure(server, fixtures):
    """A failure with most of a large body unsent still reaches the client: the program takes the
    rest of the body before it ends, as after a refusal (curl would report an empty reply, or
    nginx its own 502, if it did not). The failures: an unusable settings file, a missing
    temporary folder, a full temporary disk."""
    for path in (fixtures.small, fixtures.medium, fixtures.big):
        settings(server, "[limits]\nMaxFiles = x\n")
        expect_error_page(curl(server.url("upload.cgi"), "-F", f"filename=@{path}"), "ReadSettings")
        os.remove(os.path.join(server.site, "upload.ini"))
        # A file where the temporary folder should be: nothing can be made in it.
        away = server.tmpdir + ".away"
        os.rename(server.tmpdir, away)
        write(server.tmpdir, b"not a folder", 0o644)
        try:
            expect_error_page(curl(server.url("upload.cgi"), "-F", f"filename=@{path}"),
                              "MakeTempFile")
        finally:
            os.remove(server.tmpdir)
            os.rename(away, server.tmpdir)
        with full_temp_folder(server) as full:
            if not full:
                print("      (a full temporary disk skipped: this machine does not let us mount)")
            else:
                expect_error_page(curl(server.url("upload.cgi"), "-F", f"filename=@{path}"),
                                  "DecodeMultiPartFile")
        settle(server)


def check_settings_file_hidden(server):
    settings(server, "[limits]\nMaxFiles = 5\n")
    hidden = curl(server.url("upload.ini"))
    if hidden.status not in (403, 404):
        raise AssertionError(f"the settings file is served to the web: status {hidden.status}")


def run_limit_cases(tally, server, fixtures):
    prefix = server.name + ": "
    tally.run(prefix + "the settings file is not served", check_settings_file_hidden, server)
    tally.run(prefix + "a file over MaxFileBytes is refused with 413 and logged", check_file_refusal,
              server, fixtures)
    tally.run(prefix + "64 MiB against MaxRequestBytes = 10M is refused with 413",
              check_request_refusal, server, fixtures)
    tally.run(prefix + "64 MiB against MaxFileBytes = 1M is refused while it streams with 413",
              check_streaming_refusal, server, fixtures)
    tally.run(prefix + "a failed upload leaves one log line with its label and error",
              check_failed_upload_log, server)
    tally.run(prefix + "an unusable settings file, a missing temporary folder and a full temporary "
              "disk end uploads of 1 KiB, 300 KB and 64 MiB on their error pages",
              check_error_page_after_failure,
              server, fixtures)
