"""One brick of the replicated volume killed while uploads write to it: form uploads and
resumable uploads in 1 MiB pieces run at once through the load balancer, and the process of one
brick is killed with SIGKILL once the first kept copies are there and the rest are on their way.
Every upload must finish as if nothing happened, each kept copy its upload's bytes through the
mount; once the brick is started again and healed, each kept copy must be the same on all three
bricks."""

import http.client
import os
import re
import signal
import threading
import time
import urllib.parse

from forms import at_once, expect_nothing_left, form_upload, kept_copies, post
from harness import expect_equal, fail, wait_until

MiB = 1 << 20
FORM_THREADS, FORMS_EACH, FORM_SIZE = 6, 3, 16 * MiB
RESUMABLE_THREADS, RESUMABLE_SIZE = 2, 16 * MiB
TUS = {"Tus-Resumable": "1.0.0"}


def request(method, url, headers, body=b""):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=300)
    try:
        connection.request(method, parts.path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def resumable_upload(url, content, progress):
    """Creation, then PATCHes of 1 MiB; the key that the last one's companion URL names."""
    status, headers, _ = post(url, {**TUS, "Upload-Length": str(len(content)),
                                    "Content-Length": "0"}, b"")
    expect_equal("the creation's status", status, 201)
    location = urllib.parse.urljoin(url, headers["location"])
    for offset in range(0, len(content), MiB):
        status, headers, body = request("PATCH", location, {
            **TUS, "Upload-Offset": str(offset),
            "Content-Type": "application/offset+octet-stream"}, content[offset:offset + MiB])
        expect_equal(f"the PATCH at {offset}: {body[:200]!r}", status, 204)
        progress.append(offset)
    key = re.search(r"&key=((?:%3[0-9]){6})$", headers.get("parcelgate-companion", ""))
    if not key:
        fail(f"the last PATCH names no kept copy: {headers}")
    return urllib.parse.unquote(key.group(1))


def differing(gluster, kept):
    """The kept copies that some brick does not hold as their upload's bytes."""
    wrong = []
    for folder in gluster.brick_folders():
        for key, content in kept.items():
            path = os.path.join(folder, f"upload_{key}.dat")
            try:
                with open(path, "rb") as f:
                    same = f.read() == content
            except FileNotFoundError:
                same = False
            if not same:
                wrong.append(path)
    return wrong


def heal(gluster, kept, seconds=180):
    """Starts the dead brick again and waits until each kept copy is the same on every brick.
    (gluster's heal info cannot be asked here: its helper finds glusterd at the default socket
    only.)"""
    gluster.cli("volume", "start", "uploads", "force")
    if not wait_until(lambda: len(gluster.brick_pids()) == 3, 60, 0.5):
        fail("the brick did not come back: " + gluster.cli("volume", "status", "uploads"))

    def healed():
        # Asked again until the self-heal daemon takes it: at first it may not have reached the
        # brick that came back.
        try:
            gluster.cli("volume", "heal", "uploads")
        except AssertionError:
            return False
        return not differing(gluster, kept)
    if not wait_until(healed, seconds, 1):
        fail(f"not healed in {seconds} s: {differing(gluster, kept)}")


def brick_killed_mid_upload(bed):
    gluster = bed.gluster
    pids = gluster.brick_pids()
    expect_equal("bricks running", len(pids), 3)
    victim = gluster.brick_folders()[1]
    url = bed.balancer.url("upload.cgi")
    site = bed.nodes[0].site
    forms = [[os.urandom(FORM_SIZE) for _ in range(FORMS_EACH)] for _ in range(FORM_THREADS)]
    resumables = [os.urandom(RESUMABLE_SIZE) for _ in range(RESUMABLE_THREADS)]
    progress = []
    kept = {}  # key: bytes
    lock = threading.Lock()

    def work(i):
        if i < FORM_THREADS:
            for n, content in enumerate(forms[i]):
                _, _, key = form_upload(url, f"brick-{i}-{n}.bin", content)
                with lock:
                    kept[key] = content
        else:
            content = resumables[i - FORM_THREADS]
            key = resumable_upload(url, content, progress)
            with lock:
                kept[key] = content

    killed = {}

    def killer():
        # Mid-upload: some kept copies there, more on their way, the resumable ones part-way.
        if wait_until(lambda: len(kept_copies(site)) >= 2 and len(progress) >= 4, 120, 0.05):
            killed["copies"], killed["pieces"] = len(kept_copies(site)), len(progress)
            os.kill(pids[victim], signal.SIGKILL)
            # run.py is the PID namespace's init, which the brick, a daemon, was handed to: it
            # reaps it, or glusterd would find its pid taken and the brick "already running".
            try:
                os.waitpid(pids[victim], 0)
            except ChildProcessError:
                pass

    thread = threading.Thread(target=killer)
    thread.start()
    began = time.monotonic()
    at_once(FORM_THREADS + RESUMABLE_THREADS, work)
    seconds = time.monotonic() - began
    thread.join()
    if not killed:
        fail("the brick was not killed mid-upload")
    expect_equal("kept copies", len(kept), FORM_THREADS * FORMS_EACH + RESUMABLE_THREADS)
    if victim in gluster.brick_pids():
        fail("the killed brick still runs")
    for key, content in kept.items():
        with open(os.path.join(site, f"upload_{key}.dat"), "rb") as f:
            if f.read() != content:
                fail(f"upload_{key}.dat is not its upload's bytes through the mount")
    heal(gluster, kept)
    expect_nothing_left(bed)
    for key in kept:
        os.remove(os.path.join(site, f"upload_{key}.dat"))
    return (f"{len(kept)} uploads in {seconds:.1f} s; the brick of {os.path.basename(os.path.dirname(victim))} "
            f"killed with {killed['copies']} kept copies and {killed['pieces']} pieces in; "
            f"healed, each copy the same on the three bricks")
