"""Form uploads through the load balancer, many at once, each followed to its companion through
the node that did not take the upload; and the plain HTTP pieces that the cases and the figures
share."""

import glob
import http.client
import os
import re
import threading
import time
import urllib.parse

from harness import expect_equal, fail, temp_files

REFRESH = re.compile(rb'URL=upload\.vbs\?file=([^&"]*)&key=([0-9%A-F]+)"')
KEPT = re.compile(r"upload_[0-9]{6}\.dat")


def multipart(name, content):
    boundary = "----parcelgate" + os.urandom(8).hex()
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"filename\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    return f"multipart/form-data; boundary={boundary}", head + content + f"\r\n--{boundary}--\r\n".encode()


def post(url, headers, body, timeout=300):
    """One POST; the status, the response headers (lower-case names) and the body."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        connection.request("POST", parts.path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def get(url, timeout=60):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        connection.request("GET", f"{parts.path}?{parts.query}")
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def form_upload(url, name, content):
    """Uploads content as a form; the node that took it, the redirect's query and the key."""
    content_type, body = multipart(name, content)
    status, headers, page = post(url, {"Content-Type": content_type}, body)
    expect_equal(f"status of the upload of {name}", status, 200)
    found = REFRESH.search(page)
    if not found:
        fail(f"no redirect to the companion for {name}: {page[:300]!r}")
    key = urllib.parse.unquote(found.group(2).decode())
    return headers.get("parcelgate-node", ""), found.group(0)[4:-1].decode(), key


def at_once(count, work):
    """Runs work(i) for i in range(count) in as many threads, released together; the results in
    order, or the first failure raised."""
    results = [None] * count
    errors = []
    start = threading.Barrier(count)

    def one(i):
        try:
            start.wait()
            results[i] = work(i)
        except Exception as error:  # reported once all are done
            errors.append(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def kept_copies(site):
    return sorted(p for p in glob.glob(os.path.join(site, "upload_*"))
                  if KEPT.fullmatch(os.path.basename(p)))


def expect_nothing_left(bed):
    for node in bed.nodes:
        left = temp_files(node.tmpdir)
        if left:
            fail(f"temporary files left on {node.name}: {left}")
    left = glob.glob(os.path.join(bed.nodes[0].site, "*.tmp"))
    if left:
        fail(f"left in the shared folder: {left}")


def concurrent_form_uploads(bed, count=200):
    """count uploads at once through the balancer, each of other bytes: count distinct keys, each
    kept copy the bytes of its upload, each companion reached through the other node and seeing
    the whole kept copy; nothing left behind."""
    if kept_copies(bed.nodes[0].site):
        fail("kept copies before the case")
    sources = [os.urandom(1024 + (i * 7919) % (256 * 1024)) for i in range(count)]
    nodes = {node.address: node for node in bed.nodes}

    def upload(i):
        name = f"form-{i}.bin"
        address, query, key = form_upload(bed.balancer.url("upload.cgi"), name, sources[i])
        if address not in nodes:
            fail(f"the upload of {name} names no node: {address!r}")
        other = next(n for a, n in nodes.items() if a != address)
        status, page = get(other.url(query))
        expect_equal(f"companion of {name} through {other.name}", status, 200)
        want = f"file={name}\nkey={key}\nsize={len(sources[i])}\n".encode()
        expect_equal(f"companion page of {name}", page.split(b"\n", 1)[1], want)
        with open(os.path.join(other.site, f"upload_{key}.dat"), "rb") as f:
            if f.read() != sources[i]:
                fail(f"the kept copy of {name} is not its bytes")
        return address, key

    began = time.monotonic()
    results = at_once(count, upload)
    seconds = time.monotonic() - began
    keys = {key for _, key in results}
    expect_equal("distinct keys", len(keys), count)
    names = [os.path.basename(p) for p in kept_copies(bed.nodes[1].site)]
    expect_equal("kept copies", sorted(names), sorted(f"upload_{k}.dat" for k in keys))
    by_node = {a: sum(1 for r in results if r[0] == a) for a in nodes}
    if min(by_node.values()) == 0:
        fail(f"one node took every upload: {by_node}")
    expect_nothing_left(bed)
    for name in names:
        os.remove(os.path.join(bed.nodes[0].site, name))
    return (f"{count} uploads in {seconds:.1f} s, by node "
            + ", ".join(f"{nodes[a].name} {n}" for a, n in by_node.items()))
