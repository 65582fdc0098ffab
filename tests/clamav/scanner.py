"""A clamd of the test's own, run as the current user in a folder of its own: its socket, its
log, its temporary files and a signature database written here, since the official databases
cannot be downloaded without a network. Its clamd.conf is Debian's /etc/clamav/clamd.conf with
the given lines in place of Debian's own for their keys, and with the folder's paths; clamdscan
reads the same file (--config-file), as it reads Debian's by default. Debian's clamav-daemon and
clamav-freshclam services, whether the package install started them or not, share nothing with
it."""

import hashlib
import os
import signal
import subprocess

from harness import PATH_ENV, wait_until, write

DEBIAN_CONF = "/etc/clamav/clamd.conf"
# The EICAR test file: 68 bytes that every scanner reports, and that are harmless.
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# A database that clamd loads from outside the official, signed ones has its names reported with
# this suffix.
UNOFFICIAL = ".UNOFFICIAL"
# Debian's keys that the stage sets itself: its paths in the folder, a socket that any account
# reaches, the foreground. User (clamd runs as whoever starts it), LocalSocketGroup and LogRotate
# (Debian's logrotate turns its own log) are dropped.
OWN_KEYS = ("LocalSocket", "LocalSocketMode", "LocalSocketGroup", "User", "DatabaseDirectory",
            "TemporaryDirectory", "LogFile", "LogRotate", "PidFile", "Foreground")


def hash_signature(content, name):
    """A line of a .hdb database: the file's MD5, its size and the name to report."""
    return f"{hashlib.md5(content).hexdigest()}:{len(content)}:{name}\n"


def key_of(line):
    return line.split(None, 1)[0] if line.strip() and not line.startswith("#") else None


class Clamd:
    """clamd with signatures (pairs of content and name), configured from Debian's clamd.conf
    and lines (["StreamMaxLength 50M", ...])."""

    def __init__(self, folder, signatures, lines):
        self.folder = folder
        self.conf = os.path.join(folder, "clamd.conf")
        self.socket = os.path.join(folder, "clamd.ctl")
        self.process = None
        os.makedirs(os.path.join(folder, "db"))
        # The account that runs the program under a server started as root (www-data) reads the
        # configuration and reaches the socket.
        os.chmod(folder, 0o755)
        write(os.path.join(folder, "db", "test.hdb"),
              "".join(hash_signature(c, n) for c, n in signatures).encode(), 0o644)
        write(self.conf, self.configuration(lines).encode(), 0o644)

    def configuration(self, lines):
        replaced = {key_of(line) for line in lines} | set(OWN_KEYS)
        with open(DEBIAN_CONF, encoding="utf-8") as f:
            kept = [line for line in f.read().splitlines() if key_of(line) not in replaced]
        own = [f"LocalSocket {self.socket}", "LocalSocketMode 666",
               f"DatabaseDirectory {self.folder}/db", f"TemporaryDirectory {self.folder}",
               f"LogFile {self.folder}/clamd.log", f"PidFile {self.folder}/clamd.pid",
               "Foreground true"]
        return "\n".join(kept + list(lines) + own) + "\n"

    def start(self):
        with open(os.path.join(self.folder, "clamd.out"), "ab") as out:
            self.process = subprocess.Popen(
                ["clamd", f"--config-file={self.conf}"], stdin=subprocess.DEVNULL, stdout=out,
                stderr=out, cwd=self.folder, env={"PATH": PATH_ENV}, start_new_session=True)
        if not wait_until(lambda: self.answers() or self.process.poll() is not None, 60) \
                or self.process.poll() is not None:
            raise AssertionError(f"clamd did not start; see {self.folder}/clamd.out")

    def answers(self):
        return os.path.exists(self.socket) and self.clamdscan(["--ping", "1"]).returncode == 0

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def clamdscan(self, args, data=b""):
        """clamdscan with this clamd's configuration and args, data as its standard input."""
        return subprocess.run(["clamdscan", f"--config-file={self.conf}", *args], input=data,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env={"PATH": PATH_ENV}, timeout=60, check=False)
