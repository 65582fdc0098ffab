"""The program ended by a signal, sent directly: mid-upload, with its standard input a pipe fed
slowly, and while it writes the kept copy. Nothing it made may remain."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile

from harness import (PATH_ENV, Skip, expect_equal, kept_copies, processes_running, temp_files,
                     wait_until)

BOUNDARY = b"slowslowslow"
HEAD = (b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="filename"; '
        b'filename="slow.bin"\r\nContent-Type: application/octet-stream\r\n\r\n')
TAIL = b"\r\n--" + BOUNDARY + b"--\r\n"


class Installation:
    def __init__(self, root, program, tmpdir=None):
        self.site = os.path.join(root, "www")
        self.tmpdir = tmpdir or os.path.join(root, "tmp")
        os.makedirs(self.site)
        os.makedirs(self.tmpdir, exist_ok=True)
        self.program = os.path.join(self.site, "upload.cgi")
        shutil.copy(program, self.program)

    def environment(self, content_length):
        return {"PATH": PATH_ENV, "TMPDIR": self.tmpdir, "REQUEST_METHOD": "POST",
                "CONTENT_TYPE": "multipart/form-data; boundary=" + BOUNDARY.decode(),
                "CONTENT_LENGTH": str(content_length)}

    def expect_nothing_left(self):
        expect_equal("temporary files left", temp_files(self.tmpdir), [])
        expect_equal("kept copies left", kept_copies(self.site), [])


def check_signal_mid_upload(root, program, number):
    site = Installation(root, program)
    size = 8 << 20
    process = subprocess.Popen([site.program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, cwd=site.site,
                               env=site.environment(len(HEAD) + size + len(TAIL)))
    try:
        process.stdin.write(HEAD + os.urandom(2 << 20))
        process.stdin.flush()
        if not wait_until(lambda: any(os.path.getsize(p) for p in temp_files(site.tmpdir)), 10):
            raise AssertionError("no temporary file was written")
        process.send_signal(number)
        output, _ = process.communicate(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    expect_equal("how the program ended", process.returncode, -number)
    expect_equal("output", output, b"")
    site.expect_nothing_left()
    expect_equal("copies begun left", copies_begun(site.site), [])


def folder_on_other_file_system(path):
    """A fresh folder on a file system other than path's, or None."""
    for base in ("/dev/shm", "/run/shm", "/var/tmp", "/tmp"):
        if os.path.isdir(base) and os.stat(base).st_dev != os.stat(path).st_dev:
            return tempfile.mkdtemp(prefix="parcelgate-tmp-", dir=base)
    return None


def copies_begun(site):
    """The kept copies being written: a copy is made under a fresh name beside its kept name
    (upload_NNNNNN.dat.<pid>.<n>.tmp) and takes the kept name once it is whole."""
    return sorted(glob.glob(os.path.join(site, "upload_*.dat.*.tmp")))


def check_signal_during_kept_copy(root, program):
    """With the temporary directory on another file system the kept copy is a real copy. strace
    holds the copy's first system call back for a second, with the copy's file created and still
    empty, so that the signal lands while it is being written."""
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    os.makedirs(root)
    tmpdir = folder_on_other_file_system(root)
    if tmpdir is None:
        raise Skip("no second file system for the temporary directory")
    try:
        check_signal_during_copy(Installation(root, program, tmpdir))
    finally:
        shutil.rmtree(tmpdir)


def check_signal_during_copy(site):
    content = os.urandom(1 << 20)
    body = HEAD + content + TAIL
    process = subprocess.Popen(
        ["strace", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range",
         "-e", "inject=copy_file_range:delay_enter=1000000", site.program],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=site.site,
        env=site.environment(len(body)))
    try:
        process.stdin.write(body)
        process.stdin.close()
        if not wait_until(lambda: copies_begun(site.site), 10):
            raise AssertionError("the kept copy was not begun")
        pids = processes_running(site.program)
        expect_equal("programs running", len(pids), 1)
        os.kill(pids[0], signal.SIGTERM)
        output = process.stdout.read()
        process.wait(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    expect_equal("output", output, b"")
    site.expect_nothing_left()
    expect_equal("copies begun left", copies_begun(site.site), [])


def run_signal_cases(tally, root, program):
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        name = signal.Signals(number).name
        tally.run(f"direct: {name} mid-upload leaves nothing", check_signal_mid_upload,
                  os.path.join(root, f"mid-{name}"), program, number)
    tally.run("direct: SIGTERM while the kept copy is written leaves nothing",
              check_signal_during_kept_copy, os.path.join(root, "kept-copy"), program)
