"""Shared pieces of the web-server tests: the result tally, loopback ports, process and file
checks, and an HTTP client (curl) that keeps bodies as bytes."""

import glob
import os
import socket
import subprocess
import time
import traceback

PATH_ENV = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Tally:
    """Counts and prints the outcome of each named check."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.failures = []

    def run(self, name, check, *args):
        try:
            check(*args)
        except Skip as skip:
            self.skipped += 1
            print(f"SKIP  {name}: {skip}", flush=True)
            return
        except Exception as error:  # any fault of one check is reported, and the next one runs
            self.failed += 1
            self.failures.append(name)
            detail = str(error) if isinstance(error, AssertionError) else traceback.format_exc()
            print(f"FAIL  {name}: {detail}", flush=True)
            return
        self.passed += 1
        print(f"ok    {name}", flush=True)

    def summary(self):
        line = f"{self.passed} passed, {self.failed} failed"
        if self.skipped:
            line += f", {self.skipped} skipped"
        return line


class Skip(Exception):
    """A check that cannot run on this machine."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds, step=0.02):
    """Polls condition until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def processes_running(executable):
    """Process ids whose executable is this file."""
    target = os.path.realpath(executable)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == target:
                found.append(int(entry))
        except OSError:
            continue
    return found


def temp_files(tmpdir):
    return sorted(glob.glob(os.path.join(tmpdir, "uldr*.tmp")))


def kept_copies(site):
    return sorted(glob.glob(os.path.join(site, "upload_*.dat")))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


class Response:
    def __init__(self, status, content_type, body):
        self.status = status
        self.content_type = content_type
        self.body = body


def curl(url, *options, timeout=120):
    """One request with curl; options are extra curl arguments (str or bytes)."""
    result = subprocess.run(
        ["curl", "-sS", "--max-time", str(timeout), "-o", "-",
         "-w", "\n%{http_code} %{content_type}", *options, url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10, check=False)
    if result.returncode != 0:
        raise AssertionError(f"curl {url} failed: {result.stderr.decode(errors='replace')}")
    body, _, trailer = result.stdout.rpartition(b"\n")
    status, _, content_type = trailer.decode().partition(" ")
    return Response(int(status), content_type, body)


def fail(message):
    raise AssertionError(message)


def expect_equal(what, got, want):
    if got != want:
        raise AssertionError(f"{what}: got {shorten(got)}, want {shorten(want)}")


def shorten(value):
    text = repr(value)
    return text if len(text) <= 400 else text[:400] + f"... ({len(value)} long)"
