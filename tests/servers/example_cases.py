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
# encodes it; and the same name as lighttpd passes it on. As a whole it is not valid UTF-8, so
# the companions read it as windows-1252.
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
        expect_equal(f"{args or 'the page'}: exit status", result.returncode, 0)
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


# "Café résumé.txt" as a browser sends it from the default form page, which declares no charset:
# in windows-1252; and in UTF-8, as from a page that declares it.
CAFE_1252 = "file=%43%61%66%E9%20%72%E9%73%75%6D%E9%2E%74%78%74&key=" + ENCODED_KEY
CAFE_UTF8 = "file=%43%61%66%C3%A9%20%72%C3%A9%73%75%6D%C3%A9%2E%74%78%74&key=" + ENCODED_KEY


def check_companion(companion, name_cell, normalised_cell, cafe_cell):
    expect_page(companion, QUERY, KEY.encode(), name_cell, b"5 bytes")
    expect_page(companion, NORMALISED_QUERY, KEY.encode(), normalised_cell, b"5 bytes")
    expect_page(companion, CAFE_1252, KEY.encode(), cafe_cell, b"5 bytes")
    expect_page(companion, CAFE_UTF8, KEY.encode(), cafe_cell, b"5 bytes")
    expect_page(companion, "file=%61&key=654321", b"654321", b"a", b"no kept copy")
    refused = companion.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "file=a&key=../../x"})
    expect_equal("answer to a bad key", refused,
                 b"Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nNo valid key.\r\n")
    command_line = companion.run({}, ["a b.txt", KEY])
    expect_equal("command-line answer", command_line,
                 companion.lines(b"received a b.txt as key 123456: 5 bytes"))


def check_posix_companion(root):
    companion = Companion(root, os.path.join(EXAMPLES, "companion.sh"), b"\n", lambda s: [s])
    shown = "a&lt;b&amp;&quot; \u00c3\u00a9\u00e9".encode()
    check_companion(companion, shown, shown, "Café résumé.txt".encode())
    command_line = companion.run({}, [b"Caf\xe9.txt", KEY])
    expect_equal("command-line answer for a windows-1252 name", command_line,
                 companion.lines("received Café.txt as key 123456: 5 bytes".encode()))


def check_windows_companion(root):
    if shutil.which("wine", path=PATH_ENV) is None:
        raise Skip("wine is not installed")
    companion = WineCompanion(os.path.join(root, "site"), os.path.join(root, "prefix"))
    # Non-ASCII text becomes character references.
    referenced = b"a&#60;b&#38;&#34; &#195;&#169;&#233;"
    try:
        check_companion(companion, referenced, referenced, b"Caf&#233; r&#233;sum&#233;.txt")
    finally:
        # The prefix's wineserver outlives cscript and may still write into the prefix while the
        # folder is removed: it is ended first.
        env = {"PATH": PATH_ENV, **companion.extra_env()}
        for option in ("-k", "-w"):
            subprocess.run(["wineserver", option], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, check=False)


def run_example_cases(tally, root):
    tally.run("examples: companion.sh answers with name, key and size", check_posix_companion,
              os.path.join(root, "posix"))
    tally.run("examples: companion.vbs under wine's cscript answers the same",
              check_windows_companion, os.path.join(root, "windows"))
