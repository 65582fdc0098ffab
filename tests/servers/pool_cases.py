"""Slow clients against the program as a FastCGI responder that manages its own workers: while
as many clients as the recipes used to start fixed processes send slowly (50 KB/s) from
127.0.0.1, a client of 127.0.0.2 gets the form page and keeps a 1 MiB form upload within 2 s
and a 1 MiB resumable upload within 5 s; then every slow client finishes, resuming as a tus
client does where it was cut or refused, and every kept copy is its source. A slow piece is
300 kB (6 s at 50 KB/s): long enough to hold its worker through the other client's requests."""

import os
import re
import select
import socket
import threading
import time
from urllib.parse import unquote, urlparse

from harness import expect_equal, fail, read
from http_cases import FORM_PAGE, REDIRECT

SLOW_RATE = 50_000
SLOW_BYTES = 300_000
OTHER_ADDRESS = "127.0.0.2"
SLOW_ADDRESS = "127.0.0.1"


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request(server, source, method, path, headers=(), body=b"", rate=None):
    """One HTTP/1.0 request (an answer without chunks) on a connection of its own from source; with rate, the body goes out
    at that many bytes a second and stops once an answer comes before its end."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=90,
                                  source_address=(source, 0)) as conn:
        head = [f"{method} {path} HTTP/1.0", f"Host: 127.0.0.1:{server.port}",
                "Connection: close", f"Content-Length: {len(body)}", *headers]
        conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        send_body(conn, body, rate)
        return read_answer(conn)


def send_body(conn, body, rate):
    if rate is None:
        conn.sendall(body)
        return
    step = rate // 10
    for at in range(0, len(body), step):
        if select.select([conn], [], [], 0)[0]:
            return
        try:
            conn.sendall(body[at:at + step])
        except OSError:
            return
        time.sleep(0.1)


def read_answer(conn):
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/"):
        raise AssertionError(f"no answer: {data[:200]!r}")
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return Answer(int(lines[0].split()[1]), headers, body)


def base_path(server):
    return urlparse(server.url("upload.cgi")).path


def tus_upload(server, source, data, rate=None):
    """A tus client's upload of data: created, then PATCHed from the offset the server gives
    until it is whole; a refused or cut request is followed by a HEAD and a new PATCH from the
    offset kept. The key of the kept copy, as its six digits."""
    tus = ["Tus-Resumable: 1.0.0"]
    created = retried(lambda: request(server, source, "POST", base_path(server),
                                      tus + [f"Upload-Length: {len(data)}"]), {201})
    path = urlparse(created.headers["location"]).path
    offset = 0
    while True:
        answer = request(server, source, "PATCH", path,
                         tus + [f"Upload-Offset: {offset}",
                                "Content-Type: application/offset+octet-stream"],
                         data[offset:], rate)
        if answer.status == 204:
            offset = int(answer.headers["upload-offset"])
            if offset == len(data):
                return unquote(re.search(r"key=((?:%3[0-9]){6})",
                                         answer.headers["parcelgate-companion"]).group(1))
        else:
            time.sleep(0.5)
            offset = int(retried(lambda: request(server, source, "HEAD", path, tus),
                                 {200}).headers["upload-offset"])


def retried(send, want):
    for _ in range(120):
        answer = send()
        if answer.status in want:
            return answer
        time.sleep(0.5)
    fail(f"still {answer.status} after a minute")


def form_upload(server, source, data, rate=None):
    boundary = "PoolCaseBoundary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="filename"; '
            f'filename="slow.bin"\r\n\r\n').encode() + data + f"\r\n--{boundary}--\r\n".encode()
    answer = request(server, source, "POST", base_path(server),
                     [f"Content-Type: multipart/form-data; boundary={boundary}"], body, rate)
    expect_equal("form upload status", answer.status, 200)
    match = REDIRECT.fullmatch(answer.body)
    if not match:
        fail(f"no redirect page: {answer.body[:200]!r}")
    return unquote(match.group(3).decode())


def kept(server, key):
    return read(os.path.join(server.site, f"upload_{key}.dat"))


def timed(what, bound, run):
    start = time.monotonic()
    result = run()
    took = time.monotonic() - start
    if took > bound:
        fail(f"{what} took {took:.1f} s, more than {bound} s")
    return result


def other_clients(server, resumable):
    """The other address's requests, each within its bound and its result checked."""
    page = timed("form page", 2, lambda: request(server, OTHER_ADDRESS, "GET", base_path(server)))
    expect_equal("form page", (page.status, page.body), (200, FORM_PAGE + b"\r\n"))
    if not resumable:
        return
    data = os.urandom(1 << 20)
    key = timed("1 MiB form upload", 2, lambda: form_upload(server, OTHER_ADDRESS, data))
    expect_equal("kept form copy", kept(server, key), data)
    data = os.urandom(1 << 20)
    key = timed("1 MiB resumable upload", 5, lambda: tus_upload(server, OTHER_ADDRESS, data))
    expect_equal("kept resumable copy", kept(server, key), data)


def check_slow_clients(server, count, resumable):
    """count slow clients (resumable uploads, or form uploads) and the other address's requests
    while they send."""
    sources = [os.urandom(SLOW_BYTES) for _ in range(count)]
    results = [None] * count
    send = tus_upload if resumable else form_upload

    def slow(i):
        try:
            results[i] = send(server, SLOW_ADDRESS, sources[i], SLOW_RATE)
        except Exception as error:  # reported below with the client's number
            results[i] = error

    threads = [threading.Thread(target=slow, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    time.sleep(1.5)
    other_clients(server, resumable)
    if not all(thread.is_alive() for thread in threads):
        fail("a slow client finished before the other client's requests: nothing was held")
    for thread in threads:
        thread.join(120)
    for i, result in enumerate(results):
        if not isinstance(result, str):
            fail(f"slow client {i}: {result!r}")
        expect_equal(f"slow client {i}'s kept copy", kept(server, result), sources[i])


def run_pool_cases(tally, server, slow_resumable, slow_forms=0):
    if slow_resumable:
        tally.run(f"{server.name}: {slow_resumable} slow resumable clients hold no one else up",
                  check_slow_clients, server, slow_resumable, True)
    if slow_forms:
        tally.run(f"{server.name}: {slow_forms} slow form uploads hold no one else up",
                  check_slow_clients, server, slow_forms, False)
