"""The figures of docs/scale-out.md: uploads at once through the local disk (one node of its own,
its site on the local disk), through one node of the bed and through the load balancer to both,
as form uploads and as resumable uploads whose creation carries the whole file; and a plain
write with fdatasync on each file system. Measured, never judged: each upload must only succeed
and its kept copy be whole."""

import base64
import os
import statistics
import time

from forms import at_once, form_upload, kept_copies, post
from harness import expect_equal, fail
from servers import Nginx

MiB = 1 << 20
AT_ONCE = 8
SIZE = 32 * MiB
ROUNDS = 3


def resumable_upload(url, name, content):
    status, headers, _ = post(url, {
        "Tus-Resumable": "1.0.0", "Upload-Length": str(len(content)),
        "Upload-Metadata": "filename " + base64.b64encode(name.encode()).decode(),
        "Content-Type": "application/offset+octet-stream"}, content)
    expect_equal(f"status of the creation of {name}", status, 201)
    expect_equal(f"offset of {name}", headers.get("upload-offset"), str(len(content)))


def rate(url, site, upload):
    """MB/s of AT_ONCE uploads of SIZE bytes at once through url, whose copies land in site: the
    median of ROUNDS, since other work on the machine moves single rounds a lot."""
    content = os.urandom(SIZE)
    rates = []
    for _ in range(ROUNDS):
        began = time.monotonic()
        at_once(AT_ONCE, lambda i: upload(url, f"figure-{i}.bin", content))
        rates.append(AT_ONCE * SIZE / (time.monotonic() - began) / 1e6)
        copies = kept_copies(site)
        expect_equal("kept copies", len(copies), AT_ONCE)
        for copy in copies:
            if os.path.getsize(copy) != SIZE:
                fail(f"{copy} is not whole")
            os.remove(copy)
    return statistics.median(rates)


def write_rate(folder):
    """MB/s of one 256 MiB file written in 1 MiB blocks and flushed with fdatasync, the median
    of ROUNDS."""
    path = os.path.join(folder, "figure-write.bin")
    block = os.urandom(MiB)
    rates = []
    for _ in range(ROUNDS):
        began = time.monotonic()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            for _ in range(256):
                os.write(fd, block)
            os.fdatasync(fd)
        finally:
            os.close(fd)
            os.remove(path)
        rates.append(256 * MiB / (time.monotonic() - began) / 1e6)
    return statistics.median(rates)


def figures(bed, root):
    local = Nginx(os.path.join(root, "local"), bed.program, os.devnull)
    local.enable_resumable()
    local.start()
    try:
        paths = [("local disk, one node", local.url("upload.cgi"), local.site),
                 ("shared folder, one node", bed.nodes[0].url("upload.cgi"), bed.nodes[0].site),
                 ("shared folder, two nodes", bed.balancer.url("upload.cgi"), bed.nodes[0].site)]
        lines = [f"      {AT_ONCE} uploads of {SIZE // MiB} MiB at once, MB/s (median of {ROUNDS}):",
                 "      | path | form upload | resumable creation with the whole file |",
                 "      |---|---|---|"]
        for label, url, site in paths:
            form = rate(url, site, lambda u, n, c: form_upload(u, n, c))
            resumable = rate(url, site, resumable_upload)
            lines.append(f"      | {label} | {form:.0f} | {resumable:.0f} |")
        lines.append(f"      256 MiB written and flushed: local disk {write_rate(local.tmpdir):.0f}"
                     f" MB/s, shared folder {write_rate(bed.nodes[0].site):.0f} MB/s")
        return "\n".join(lines)
    finally:
        local.stop()
