"""What each web server must show: the form page, uploads that reach the companion with their
kept copies intact, an edited form page, parallel uploads and a client that drops the
connection half-way."""

import os
import re
import socket
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import unquote_to_bytes, urljoin

from harness import (curl, expect_equal, kept_copies, processes_running, read, temp_files,
                     wait_until, write)

FORM_PAGE = (
    b"<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
    b"<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
    b"<FORM method='POST' enctype='multipart/form-data'>\r\n"
    b"<TABLE>\r\n"
    b"<TR><TD>File to upload:&nbsp;&nbsp;</TD><TD><INPUT type=file name=filename></TD></TR>\r\n"
    b"<TR><TD><INPUT type=submit value=Upload></TD><TD>&nbsp;</TD></TR>\r\n"
    b"</TABLE></FORM></BODY></HTML>\r\n")

REDIRECT = re.compile(
    rb'<html><head><META HTTP-EQUIV="REFRESH" CONTENT="0; URL=upload\.vbs\?'
    rb'(file=((?:%[0-9A-F]{2})*)&key=((?:%3[0-9]){6}))"></head><body></body></html>\r\n')


class Fixtures:
    """Files to upload, made once per run in folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.small = self.make("small.txt", bytes(range(256)) * 4 + b"\r\n--not a boundary\r\n")
        self.big = self.make("big.bin", os.urandom(64 << 20))
        self.medium = self.make("medium.bin", os.urandom(300_000))
        self.other = self.make("other.txt", b"the second file\n")

    def make(self, name, content):
        path = os.path.join(self.folder, name)
        write(path, content)
        return path


def form_part(field, path, sent_name):
    """A curl -F argument that uploads path under the file name sent_name (bytes)."""
    quoted = sent_name.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
    return field.encode() + b"=@" + path.encode() + b';filename="' + quoted + b'"'


def upload(server, parts, *credentials):
    """Posts the parts, with the further curl options of credentials (a login); returns the key,
    the query and the decoded file name of the redirect page, which is checked whole."""
    options = list(credentials)
    for part in parts:
        options += ["-F", form_part(*part)]
    response = curl(server.url("upload.cgi"), *options)
    expect_equal("status", response.status, 200)
    match = REDIRECT.fullmatch(response.body)
    if not match:
        raise AssertionError(f"not the redirect page: {response.body[:300]!r}")
    return unquote_to_bytes(match.group(3)).decode(), match.group(1), unquote_to_bytes(
        match.group(2))


def settle(server):
    """Waits until no copy of the program runs any more; for a resident one, which cleans up
    before it answers, until a request that the client dropped has left its temporary files."""
    if server.resident:
        wait_until(lambda: not temp_files(server.tmpdir), 20)
        return
    if not wait_until(lambda: not processes_running(server.program), 20):
        raise AssertionError("the program is still running")


def expect_no_temp_files(server):
    settle(server)
    expect_equal("temporary files left", temp_files(server.tmpdir), [])


def check_form_page(server):
    page_file = os.path.join(server.site, "upload.htm")
    if os.path.exists(page_file):
        raise AssertionError("the form page file exists before the first request")
    for path in ("upload.cgi", "upload.cgi?a=1&b=%41"):
        response = curl(server.url(path))
        expect_equal(f"GET {path} status", response.status, 200)
        expect_equal(f"GET {path} content type", response.content_type, "text/html")
        expect_equal(f"GET {path} body", response.body, FORM_PAGE + b"\r\n")
    expect_equal("form page file", read(page_file), FORM_PAGE)


def check_upload(server, parts, want_name, *credentials):
    """The upload, its kept copy, the companion's page and the kept copy refused to the web, each
    request with credentials; returns the key."""
    key, query, name = upload(server, parts, *credentials)
    expect_equal("name in the redirect", name, want_name)
    content = read(parts[0][1])
    kept = os.path.join(server.site, f"upload_{key}.dat")
    if not os.path.isfile(kept) or read(kept) != content:
        raise AssertionError(f"kept copy {kept} missing or not the uploaded bytes")
    companion = curl(urljoin(server.url("upload.cgi"), f"upload.vbs?{query.decode()}"),
                     *credentials)
    expect_equal("companion status", companion.status, 200)
    expect_equal("companion page", companion.body,
                 b"query=" + server.query_seen(query) + b"\nfile=" + want_name + b"\nkey=" +
                 key.encode() + b"\nsize=" + str(len(content)).encode() + b"\n")
    expect_no_temp_files(server)
    hidden = curl(server.url(f"upload_{key}.dat"), *credentials)
    if hidden.status not in (403, 404):
        raise AssertionError(f"the kept copy is served to the web: status {hidden.status}")
    return key


def upload_cases(fixtures):
    """(label, parts, name the companion must receive): each part is (field, path, sent name)."""
    return [
        ("a small file", [("filename", fixtures.small, b"small.txt")], b"small.txt"),
        ("a 64 MiB file", [("filename", fixtures.big, b"big.bin")], b"big.bin"),
        ("a name with spaces and UTF-8 bytes",
         [("filename", fixtures.medium, "my report – été.bin".encode())],
         "my report – été.bin".encode()),
        ("a name with Latin-1 bytes, as from a page without a charset",
         [("filename", fixtures.small, b"caf\xe9 menu.txt")], b"caf\xe9 menu.txt"),
        # Browsers (and curl) send a double quote in a file name as %22; the companion gets the
        # name as it was sent.
        ("a name with a double quote and a semicolon",
         [("filename", fixtures.small, b'say "hi"; ok.txt')], b"say %22hi%22; ok.txt"),
        ("two file inputs",
         [("filename", fixtures.medium, b"first.bin"), ("second", fixtures.other, b"second.txt")],
         b"first.bin"),
    ]


def check_edited_form_page(server):
    page_file = os.path.join(server.site, "upload.htm")
    edited = b"<html><body>\nEdited by the site: caf\xe9\n<form method=post></form></body></html>"
    original = read(page_file)
    write(page_file, edited)
    try:
        response = curl(server.url("upload.cgi"))
        expect_equal("edited form page", response.body, edited + b"\r\n")
    finally:
        write(page_file, original)


def check_parallel_uploads(server, fixtures, count=50):
    sources = [fixtures.make(f"parallel{i}.bin", os.urandom(40_000 + i)) for i in range(count)]
    before = set(kept_copies(server.site))
    with ThreadPoolExecutor(max_workers=count) as pool:
        keys = list(pool.map(
            lambda i: upload(server, [("filename", sources[i], f"p{i}.bin".encode())])[0],
            range(count)))
    expect_equal("distinct keys", len(set(keys)), count)
    for key, source in zip(keys, sources):
        kept = os.path.join(server.site, f"upload_{key}.dat")
        if read(kept) != read(source):
            raise AssertionError(f"kept copy {kept} does not hold {source}")
    expect_equal("new kept copies", len(set(kept_copies(server.site)) - before), count)
    expect_no_temp_files(server)


def check_dropped_client(server):
    """Sends half of a 64 MiB body, then resets the connection."""
    boundary = b"dropdropdrop"
    head = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="filename"; '
            b'filename="dropped.bin"\r\nContent-Type: application/octet-stream\r\n\r\n')
    tail = b"\r\n--" + boundary + b"--\r\n"
    size = 64 << 20
    before = kept_copies(server.site)
    connection = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    connection.sendall(b"POST /upload.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       b"multipart/form-data; boundary=" + boundary + b"\r\nContent-Length: " +
                       str(len(head) + size + len(tail)).encode() + b"\r\n\r\n" + head)
    block = os.urandom(1 << 20)
    for _ in range(size // len(block) // 2):
        connection.sendall(block)
    if server.streams_body:
        if not wait_until(lambda: temp_files(server.tmpdir), 10):
            raise AssertionError("the program did not start writing while the body arrived")
    elif wait_until(lambda: temp_files(server.tmpdir) or
                    (not server.resident and processes_running(server.program)), 1):
        raise AssertionError("the program started before the server had the whole body")
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    connection.close()
    expect_no_temp_files(server)
    expect_equal("kept copies", kept_copies(server.site), before)


def run_server_cases(tally, server, fixtures):
    prefix = server.name + ": "
    tally.run(prefix + "GET gives the form page", check_form_page, server)
    for label, parts, name in upload_cases(fixtures):
        tally.run(prefix + "upload of " + label, check_upload, server, parts, name)
    tally.run(prefix + "an edited form page is served as it stands", check_edited_form_page,
              server)
    tally.run(prefix + "50 parallel uploads", check_parallel_uploads, server, fixtures)
    tally.run(prefix + "a client that drops half-way leaves nothing", check_dropped_client, server)
