"""What a recipe must give, checked through the real server of a root: curl and tus-js-client run
in the root's network namespace (nsenter), the files are read in the root from outside it."""

import base64
import filecmp
import json
import os
import re
import subprocess

HERE = os.path.dirname(os.path.realpath(__file__))
CLIENT = os.path.join(HERE, "..", "resumable", "client.mjs")
BASE = "http://127.0.0.1/upload/"
SITE = "srv/upload"
UPLOADS = "var/lib/parcelgate/uploads"  # the recipe's [resumable] Folder
# Where each recipe sends the program's log lines (docs/deploy.md says so after each recipe).
LOGS = {"apache": "var/log/apache2/error.log", "nginx": "var/log/nginx/error.log",
        "lighttpd": "var/log/lighttpd/breakage.log", "nginx-fastcgi": "var/log/nginx/error.log",
        "apache-fastcgi": "var/log/apache2/error.log",
        "lighttpd-fastcgi": "var/log/lighttpd/error.log"}
# Where a recipe's log line must say it came from: in the FastCGI recipes the program answers as
# a responder (on spawn-fcgi's socket, or lighttpd's own), not as a CGI script.
FROM = {"nginx-fastcgi": 'upstream: "fastcgi://unix:/run/parcelgate-fastcgi/parcelgate.sock:"',
        "apache-fastcgi": "[proxy_fcgi:error]",
        "lighttpd-fastcgi": "FastCGI-stderr:"}
# The log line as the program writes it, from its first field: UTC, ISO 8601, milliseconds.
LINE_START = re.compile(r"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z outcome=")
REFRESH = re.compile(rb'URL=(upload\.vbs\?file=[^"]*&key=((?:%3[0-9]){6}))"')


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


class Root:
    """One recipe's root: its folder and the network namespace of its servers."""

    def __init__(self, server, folder, pid, work):
        self.server = server
        self.folder = folder
        self.pid = pid
        self.enter = ["nsenter", f"--net=/proc/{pid}/ns/net", "--"]
        self.work = work

    def path(self, name):
        return os.path.join(self.folder, name)

    def www_data(self):
        with open(self.path("etc/passwd"), encoding="utf-8") as f:
            return int(next(line for line in f if line.startswith("www-data:")).split(":")[2])

    def curl(self, url, *options):
        """(status, body) of one request."""
        body = os.path.join(self.work, "body")
        result = subprocess.run(self.enter + ["curl", "-sS", "-o", body, "-w", "%{http_code}",
                                              *options, BASE + url],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                check=False)
        expect(result.returncode == 0, f"curl {url}: {result.stderr.decode().strip()}")
        with open(body, "rb") as f:
            return int(result.stdout), f.read()

    def source(self, name, size):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def kept_copy(self, key, source):
        kept = self.path(f"{SITE}/upload_{key}.dat")
        expect(os.path.isfile(kept), f"no kept copy upload_{key}.dat")
        expect(filecmp.cmp(kept, source, shallow=False), f"upload_{key}.dat differs from its source")
        expect(os.stat(kept).st_uid == self.www_data(), "the kept copy is not www-data's")

    def log_has(self, outcome):
        """A log line of outcome in the recipe's log, from where it must come."""
        origin = FROM.get(self.server, "")
        text = f"outcome={outcome} "
        with open(self.path(LOGS[self.server]), encoding="utf-8", errors="replace") as f:
            expect(any(text in line and origin in line and LINE_START.search(line) for line in f),
                   f"no 'time=... {text}' in {LOGS[self.server]}"
                   + (f" from {origin}" if origin else ""))

    def run_inside(self, *command):
        """command run in the root as root's login, in the mount, network and PID namespaces of
        its servers (the program reads /proc/self, which the root's /proc shows only to the
        processes of its PID namespace); returns (exit status, output)."""
        run = subprocess.run(
            ["nsenter", f"--mount=/proc/{self.pid}/ns/mnt", f"--net=/proc/{self.pid}/ns/net",
             f"--pid=/proc/{self.pid}/ns/pid_for_children", "--",
             "chroot", self.folder, "/usr/bin/env", "-i", "HOME=/root", "USER=root",
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", *command],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=120, check=False)
        return run.returncode, run.stdout.decode(errors="replace")


def form_upload(root):
    """A form upload: the refresh page, the kept copy identical and www-data's, the companion."""
    source = root.source("form.bin", 1 << 20)
    status, page = root.curl("upload.cgi", "-F", f"filename=@{source}")
    found = REFRESH.search(page)
    expect(status == 200 and found, f"the upload got {status}: {page[:300]!r}")
    key = bytes.fromhex(found.group(2).decode().replace("%", "")).decode()
    root.kept_copy(key, source)
    status, companion = root.curl(found.group(1).decode())
    expect(status == 200 and f'<td id="size">{1 << 20} bytes</td>'.encode() in companion,
           f"the companion got {status}: {companion[:300]!r}")
    return key


def refused_upload(root):
    """Two files against the recipe's MaxFiles = 1: 413, the page naming it, the log line."""
    source = root.source("two.txt", 100)
    status, page = root.curl("upload.cgi", "-F", f"a=@{source}", "-F", f"b=@{source}")
    expect(status == 413 and b"MaxFiles" in page, f"got {status}: {page[:300]!r}")
    root.log_has("refused")


def error_page(root):
    """A form sent with its file input left empty: the error page (Error: 52), the log line."""
    body = (b'--XYZ\r\nContent-Disposition: form-data; name="filename"; filename=""\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n\r\n--XYZ--\r\n")
    path = os.path.join(root.work, "empty-form")
    with open(path, "wb") as f:
        f.write(body)
    status, page = root.curl("upload.cgi", "-H", "Content-Type: multipart/form-data; boundary=XYZ",
                             "--data-binary", f"@{path}")
    expect(b"Error: 52" in page, f"got {status}: {page[:300]!r}")
    root.log_has("error")


def resumable_upload(root):
    """tus-js-client in 1 MiB pieces: the kept copy that its companion URL names is identical."""
    source = root.source("resumable.bin", 3 << 20 | 12345)
    run = subprocess.run(root.enter + ["node", CLIENT, "--endpoint", BASE + "upload.cgi",
                                       "--file", source, "--chunk", str(1 << 20),
                                       "--store", os.path.join(root.work, "store.json")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, check=False)
    events = [json.loads(line) for line in run.stdout.decode().split("\n") if line.startswith("{")]
    last = events[-1] if events else {}
    expect(last.get("success"), f"tus-js-client: {run.stdout.decode()[-400:]}")
    key = re.search(r"&key=((?:%3[0-9]){6})$", last.get("companion") or "")
    expect(key, f"no companion URL: {last}")
    root.kept_copy(bytes.fromhex(key.group(1).replace("%", "")).decode(), source)


def partial_upload(root, name, length, sent):
    """An upload created with length and given its first sent bytes; its id and those bytes."""
    encoded = base64.b64encode(name.encode()).decode()
    status, _ = root.curl("upload.cgi", "-X", "POST", "-H", "Tus-Resumable: 1.0.0",
                          "-H", "Content-Length: 0",
                          "-H", f"Upload-Length: {length}", "-H", f"Upload-Metadata: filename {encoded}",
                          "-D", os.path.join(root.work, "created"))
    with open(os.path.join(root.work, "created"), encoding="latin-1") as f:
        location = re.search(r"^location: \S*/upload\.cgi/([0-9a-f]{32})\s*$", f.read(), re.I | re.M)
    expect(status == 201 and location, f"the creation got {status}")
    upload = location.group(1)
    piece = root.source("piece", sent)
    status, _ = root.curl(f"upload.cgi/{upload}", "-X", "PATCH", "-H", "Tus-Resumable: 1.0.0",
                          "-H", "Upload-Offset: 0",
                          "-H", "Content-Type: application/offset+octet-stream",
                          "--data-binary", f"@{piece}")
    expect(status == 204, f"the PATCH got {status}")
    for kind in ("bin", "info"):
        expect(os.path.isfile(root.path(f"{UPLOADS}/{upload}.{kind}")), f"no {upload}.{kind}")
    with open(piece, "rb") as f:
        return upload, f.read()


def unfinished_upload(root):
    """An upload created and given 100 of its 1000 bytes: its id, with data and record in the
    recipe's uploads folder."""
    return partial_upload(root, "unfinished.txt", 1000, 100)[0]


def set_record(root, upload, field, value):
    """Changes one field of an upload's record in place, as the program would have written it."""
    path = root.path(f"{UPLOADS}/{upload}.info")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(f"{field}={value}" if line.startswith(f"{field}=") else line
                          for line in lines))


def percent(text):
    """Every byte as %XX, as the program writes the companion's query."""
    return "".join(f"%{byte:02X}" for byte in text.encode())


def sweep_timer(root):
    """The recipe's timer is on, and its service, started as the timer starts it, removes an
    expired upload and finishes the hand-off of one whose completing commit was made (offset,
    key and companion saved) by a request killed before it linked the kept copy: the kept copy,
    the record and the folder stay www-data's, and the sweep prints nothing."""
    status, output = root.run_inside("systemctl", "is-active", "parcelgate-sweep.timer")
    expect(status == 0, f"the timer is not active: {output}")
    expired, _ = partial_upload(root, "expired.txt", 1000, 100)
    set_record(root, expired, "expires", 1)
    finished, head = partial_upload(root, "finished.bin", 300, 100)
    rest = os.urandom(200)
    with open(root.path(f"{UPLOADS}/{finished}.bin"), "ab") as f:
        f.write(rest)
    set_record(root, finished, "offset", 300)
    key = next(k for k in map(str, range(654321, 999999))
               if not os.path.exists(root.path(f"{SITE}/upload_{k}.dat")))
    with open(root.path(f"{UPLOADS}/{finished}.info"), "a", encoding="utf-8") as f:
        f.write(f"key={key}\ncompanion=upload.vbs?file={percent('finished.bin')}&key={percent(key)}\n")
    before = set(os.listdir(root.path(SITE)))
    status, output = root.run_inside("systemctl", "start", "parcelgate-sweep.service")
    expect(status == 0, f"the sweep's service failed ({status}): {output}")
    with open(root.path("var/log/systemctl-parcelgate-sweep.log"), encoding="utf-8") as f:
        printed = f.read()
    expect(printed == "", f"the sweep printed: {printed[:400]!r}")
    left = sorted(os.listdir(root.path(UPLOADS)))
    expect(not any(name.startswith(expired) for name in left), f"the expired upload is left: {left}")
    expect(f"{finished}.bin" not in left and f"{finished}.info" in left,
           f"the finished upload was not handed off: {left}")
    expect(set(os.listdir(root.path(SITE))) - before == {f"upload_{key}.dat"},
           f"new in {SITE}: {sorted(set(os.listdir(root.path(SITE))) - before)}")
    source = os.path.join(root.work, "finished.bin")
    with open(source, "wb") as f:
        f.write(head + rest)
    root.kept_copy(key, source)
    foreign = [name for name in [UPLOADS] + [f"{UPLOADS}/{n}" for n in left]
               if os.stat(root.path(name)).st_uid != root.www_data()]
    expect(not foreign, f"not www-data's: {foreign}")


def copy_as_www_data(root, source, target):
    with open(source, "rb") as f, open(target, "wb") as g:
        g.write(f.read())
    os.chown(target, root.www_data(), root.www_data())


def nothing_private_served(root, key, upload):
    """Every file of the program that is not for the public, fetched where the program makes it,
    is refused (403 or 404), while a plain file next to them is served. The uploads folder of the
    default settings (/srv/upload/upload) gets copies of the unfinished upload's files and a
    record write; a temporary file is put in the site folder."""
    site = root.path(SITE)
    default_folder = os.path.join(site, "upload")
    os.makedirs(default_folder, exist_ok=True)
    os.chown(default_folder, root.www_data(), root.www_data())
    for kind in ("bin", "info"):
        copy_as_www_data(root, root.path(f"{UPLOADS}/{upload}.{kind}"),
                         os.path.join(default_folder, f"{upload}.{kind}"))
    copy_as_www_data(root, root.path(f"{UPLOADS}/{upload}.info"),
                     os.path.join(default_folder, f"{upload}.info.tmp"))
    copy_as_www_data(root, root.path(f"{UPLOADS}/{upload}.bin"), os.path.join(site, "uldr0.tmp"))
    if not os.path.exists(os.path.join(site, "upload.html")):  # written when no companion exists
        copy_as_www_data(root, os.path.join(site, "upload.htm"), os.path.join(site, "upload.html"))
    with open(os.path.join(site, "public.txt"), "w", encoding="utf-8") as f:
        f.write("public\n")
    status, body = root.curl("public.txt")
    expect(status == 200 and body == b"public\n", f"public.txt next to them got {status}")
    private = [f"upload_{key}.dat", "upload.htm", "upload.html", "upload.ini", "uldr0.tmp",
               "upload/", "upload", f"upload/{upload}.bin", f"upload/{upload}.info",
               f"upload/{upload}.info.tmp"]
    served = []
    for name in private:
        status, _ = root.curl(name)
        if status not in (403, 404):
            served.append(f"{name} ({status})")
    expect(not served, f"served: {', '.join(served)}")


def run_all(root, report):
    """Runs every check in order and reports each as (name, error or None)."""
    def step(name, check, *args):
        try:
            value = check(root, *args)
            report(name, None)
            return value
        except (Failed, subprocess.SubprocessError, OSError) as error:
            report(name, str(error))
            return None

    status, page = root.curl("upload.cgi")
    report("the form page (GET upload.cgi)",
           None if status == 200 and b"<form" in page.lower() else f"got {status}: {page[:200]!r}")
    key = step("a form upload: kept copy identical and www-data's, the companion", form_upload)
    step("a refused upload: two files against MaxFiles = 1, 413 and the log line", refused_upload)
    step("the error page: a file input left empty (Error: 52) and the log line", error_page)
    step("a resumable upload with tus-js-client: kept copy identical", resumable_upload)
    upload = step("an unfinished upload in /var/lib/parcelgate/uploads", unfinished_upload)
    if key and upload:
        step("nothing private served (403 or 404)", nothing_private_served, key, upload)
    else:
        report("nothing private served (403 or 404)", "needs the form upload and the unfinished one")
    step("the sweep's timer on; its service removes an expired upload, hands off a finished one "
         "as www-data", sweep_timer)
