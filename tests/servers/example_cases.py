"""The example companions of examples/, run as a web server and the program start them: the POSIX
one directly, the Windows one under wine's console script host when wine is installed."""

import os
import shutil
import subprocess

from harness import PATH_ENV, Skip, expect_equal, write

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples")
KEY = "123456"
ENCODED_KEY = "%31%32%33%34%35%36"
# A name with HTML-special characters, UTF-8 bytes and a Latin-1 byte, encoded as the program
# encodes it; and the same name as lighttpd passes it on.
QUERY = "file=%61%3C%62%26%22%20%C3%A9%E9&key=" + ENCODED_KEY
NORMALISED_QUERY = "file=a%3Cb%26%22%20%C3%A9%E9&key=" + KEY


class Companion:
    """One example companion installed as upload.vbs in folder, next to a kept copy."""

    def __init__(self, folder, source, line_end, command):
        self.folder = folder
        os.makedirs(folder)
        self.script = os.path.join(folder, "upload.vbs")
        shutil.copy(source, self.script)
        os.chmod(self.script, 0o755)
        write(os.path.join(folder, f"upload_{KEY}.dat"), b"hello")
        self.line_end = line_end
        self.command = command

    def run(self, env, args=()):
        result = subprocess.run(self.command(self.script) + list(args), cwd=self.folder,
                                env={"PATH": PATH_ENV, **env, **self.extra_env()},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=120, check=False)
        return result.stdout

    def extra_env(self):
        return {}

    def lines(self, *lines):
        return b"".join(line + self.line_end for line in lines)


class WineCompanion(Companion):
    def __init__(self, folder, prefix):
        super().__init__(folder, os.path.join(EXAMPLES, "companion.vbs"), b"\r\n",
                         lambda script: ["wine", "cscript.exe", "//NoLogo", "Z:" + script])
        self.prefix = prefix

    def extra_env(self):
        return {"WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "HOME": self.prefix}


def cells(output):
    """The three table rows of the companion page."""
    return [line for line in output.splitlines() if b'<td id="' in line]


def expect_page(companion, query, key, name_cell, size_cell):
    output = companion.run({"REQUEST_METHOD": "GET", "QUERY_STRING": query})
    header = output.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
    want = b"text/html; charset=utf-8" if companion.line_end == b"\n" else \
        b"text/html; charset=us-ascii"
    expect_equal("header", header, b"Content-Type: " + want + b"\r\n\r\n")
    expect_equal("cells", cells(output), [
        b'<tr><th>File name</th><td id="file">' + name_cell + b"</td></tr>",
        b'<tr><th>Key</th><td id="key">' + key + b"</td></tr>",
        b'<tr><th>Size</th><td id="size">' + size_cell + b"</td></tr>"])


def check_companion(companion, name_cell, normalised_cell):
    expect_page(companion, QUERY, KEY.encode(), name_cell, b"5 bytes")
    expect_page(companion, NORMALISED_QUERY, KEY.encode(), normalised_cell, b"5 bytes")
    expect_page(companion, "file=%61&key=654321", b"654321", b"a", b"no kept copy")
    refused = companion.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "file=a&key=../../x"})
    expect_equal("answer to a bad key", refused,
                 b"Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nNo valid key.\r\n")
    command_line = companion.run({}, ["a b.txt", KEY])
    expect_equal("command-line answer", command_line,
                 companion.lines(b"received a b.txt as key 123456: 5 bytes"))


def check_posix_companion(root):
    companion = Companion(root, os.path.join(EXAMPLES, "companion.sh"), b"\n", lambda s: [s])
    raw = b"a&lt;b&amp;&quot; \xc3\xa9\xe9"
    check_companion(companion, raw, raw)


def check_windows_companion(root):
    if shutil.which("wine", path=PATH_ENV) is None:
        raise Skip("wine is not installed")
    companion = WineCompanion(os.path.join(root, "site"), os.path.join(root, "prefix"))
    # Non-ASCII text becomes character references: UTF-8 sequences as one character each,
    # other bytes as Latin-1.
    referenced = b"a&#60;b&#38;&#34; &#233;&#233;"
    check_companion(companion, referenced, referenced)


def run_example_cases(tally, root):
    tally.run("examples: companion.sh answers with name, key and size", check_posix_companion,
              os.path.join(root, "posix"))
    tally.run("examples: companion.vbs under wine's cscript answers the same",
              check_windows_companion, os.path.join(root, "windows"))
