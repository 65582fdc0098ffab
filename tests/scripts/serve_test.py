"""scripts/serve.sh as a user meets it: its options and their errors, a taken port, a folder that
another instance serves, and a --form page that lasts for its own run only.

Usage: serve_test.py --program PATH (the built program, served instead of a fresh build)."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "servers"))
from harness import Tally, curl, expect_equal, fail, free_port, read  # noqa: E402

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVE = os.path.join(REPO, "scripts", "serve.sh")
DEFAULT_FORM = (b"<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
                b"<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
                b"<FORM method='POST' enctype='multipart/form-data'>\r\n"
                b"<TABLE>\r\n"
                b"<TR><TD>File to upload:&nbsp;&nbsp;</TD><TD><INPUT type=file name=filename>"
                b"</TD></TR>\r\n"
                b"<TR><TD><INPUT type=submit value=Upload></TD><TD>&nbsp;</TD></TR>\r\n"
                b"</TABLE></FORM></BODY></HTML>\r\n\r\n")


def run(*args):
    """serve.sh run to its end (an error), with its exit status, output and error output."""
    return subprocess.run(["bash", SERVE, *args], cwd=REPO, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, check=False)


class Instance:
    """A serve.sh that runs until stopped; started once it has printed its URL."""

    def __init__(self, *args):
        self.process = subprocess.Popen(["bash", SERVE, *args], cwd=REPO,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.url = None
        for line in self.process.stdout:
            if b" is at " in line:
                self.url = line.split(b" is at ")[1].strip().decode()
                return
        fail(f"serve.sh ended without a URL ({self.process.wait()})")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        expect_equal("serve.sh's status after SIGTERM", self.process.wait(timeout=30), 0)


def usage_errors(_args, _work):
    for args, message in [(["--port"], b"serve.sh: --port needs a value\n"),
                          (["--dir", "--port", "1"], b"serve.sh: --dir needs a value\n"),
                          (["--bogus"], b"serve.sh: unknown option: --bogus\n"),
                          (["--port", "x"], b"serve.sh: --port needs a number from 1 to 65535, "
                                            b"not 'x'\n")]:
        result = run(*args)
        expect_equal(f"{args} status", result.returncode, 2)
        expect_equal(f"{args} first line", result.stderr.splitlines(True)[0], message)
        if not result.stderr.splitlines()[1].startswith(b"usage: scripts/serve.sh "):
            fail(f"{args}: no usage after the error: {result.stderr!r}")
        expect_equal(f"{args} output", result.stdout, b"")


def help_names_every_option(_args, _work):
    result = run("--help")
    expect_equal("status", result.returncode, 0)
    for option in [b"--port N", b"--dir DIR", b"--program FILE", b"--form FILE", b"--help"]:
        if b"\n  " + option not in result.stdout:
            fail(f"--help does not describe {option!r}")


def taken_port_and_served_folder_are_refused(args, work):
    site = os.path.join(work, "taken")
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        result = run("--port", str(other.getsockname()[1]), "--dir", site,
                     "--program", args.program)
    expect_equal("status for a port another program holds", result.returncode, 1)
    expect_equal("output", result.stdout, b"")
    if os.path.exists(site):
        fail("a refused run made the site folder")
    port = free_port()
    running = Instance("--port", str(port), "--dir", site, "--program", args.program)
    try:
        config = read(os.path.join(site, "server", "lighttpd.conf"))
        for again in [["--port", str(port), "--dir", os.path.join(work, "elsewhere")],
                      ["--dir", site]]:
            result = run(*again, "--program", args.program)
            expect_equal(f"{again} status", result.returncode, 1)
            if b" is at " in result.stdout:
                fail(f"{again}: a refused run printed a URL")
        expect_equal("the running instance's configuration",
                     read(os.path.join(site, "server", "lighttpd.conf")), config)
        expect_equal("the running instance still serves", curl(running.url).status, 200)
    finally:
        running.stop()


def form_lasts_one_run(args, work):
    site = os.path.join(work, "form")
    common = ["--port", str(free_port()), "--dir", site, "--program", args.program]
    example = Instance(*common, "--form", "examples/upload.htm")
    try:
        expect_equal("the --form page", curl(example.url).body,
                     read(os.path.join(REPO, "examples", "upload.htm")) + b"\r\n")
    finally:
        example.stop()
    plain = Instance(*common)
    try:
        expect_equal("the next plain run's page", curl(plain.url).body, DEFAULT_FORM)
    finally:
        plain.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    args.program = os.path.realpath(args.program)
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="parcelgate-serve-") as work:
        for name, check in [("usage errors", usage_errors),
                            ("--help names every option", help_names_every_option),
                            ("a taken port or a served folder is refused",
                             taken_port_and_served_folder_are_refused),
                            ("--form lasts one run", form_lasts_one_run)]:
            tally.run(name, check, args, work)
    print(tally.summary())
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
