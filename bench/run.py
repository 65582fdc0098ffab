#!/usr/bin/python3
"""Times whole upload handlers side by side on the same request bodies.

Each row is one way to receive an upload: the program (standard input from a file, and from a
pipe as a web server gives it), peers that do the same job in other ecosystems, and limit rows
that only move the bytes (dd to a file; dd and cp, the two writes of a temporary file and a kept
copy; and the same through a pipe). Beside them, the program's resumable mode: a PATCH of the
whole body into a fresh upload, against dd of the body flushed to the disk at the end. With
--settings, rows of the program with a settings file (the digest, the content check) beside those
without; these and the rows of another build (--compare) are also given as their time over the
program's own row, round by round. A run counts only after its kept file has been hashed and
found to hold exactly the uploaded bytes. The tables give medians over the rounds."""
import argparse
import ctypes
import glob
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"1M": 1 << 20, "8M": 8 << 20, "64M": 64 << 20, "1G": 1 << 30}
PAGE = b"content-type: text/html"
# The rows of the PATCH tables: the resumable mode and its floor, dd flushed at the end.
PATCH_KINDS = ("patch", "flush")
# What --settings puts in a row's upload.ini, beside the rows that run without it.
SETTINGS = {"digest": "[handoff]\nDigest = sha256\n",
            "types": "[accept]\nTypes = application/octet-stream\n"}
CLONE_NEWNS = 0x00020000


class Run:
    """One finished process or pipeline: wall seconds, the handler's peak RSS in KiB and what it
    wrote to standard output."""

    def __init__(self, wall, rss_kib, status, output):
        self.wall, self.rss_kib, self.status, self.output = wall, rss_kib, status, output


def build_spawn(work):
    """Compiles the small static starter that times a command and reads its peak RSS."""
    exe = os.path.join(work, "spawn")
    source = os.path.join(HERE, "spawn.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(source):
        subprocess.run(["g++", "-O2", "-static", "-o", exe, source], check=True)
    return exe


SPAWN = None


def start(argv, env, stdin, stdout, cwd):
    return subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout, cwd=cwd, close_fds=True)


def run_measured(argv, env, stdin, stdout, cwd):
    """Runs argv through the starter; returns (wall seconds, status, peak RSS KiB)."""
    report = os.path.join(cwd, ".report")
    start([SPAWN, report, *argv], env, stdin, stdout, cwd).wait()
    with open(report) as f:
        wall_ns, status, rss = (int(x) for x in f.read().split())
    os.unlink(report)
    return wall_ns / 1e9, status, rss


def run_handler(argv, env, body, cwd, through_pipe):
    """Runs the handler with the body on standard input, from the file or from a dd feeding a
    pipe. Through a pipe the wall time runs from the feeder's start to the later end of the
    two."""
    out_path = os.path.join(cwd, ".response")
    with open(out_path, "wb") as out, open(body, "rb") as source:
        if through_pipe:
            read_end, write_end = os.pipe()
            began = time.perf_counter()
            feeder = start(["dd", "bs=128K", "status=none"], None, source, write_end, cwd)
            os.close(write_end)
            wall, status, rss = run_measured(argv, env, read_end, out, cwd)
            os.close(read_end)
            status = status or feeder.wait()
            wall = max(wall, time.perf_counter() - began)
        else:
            wall, status, rss = run_measured(argv, env, source, out, cwd)
    with open(out_path, "rb") as f:
        output = f.read()
    os.unlink(out_path)
    return Run(wall, rss, status, output)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def cgi_env(meta, method, extra):
    env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": method,
           "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "bench"}
    if meta:
        env["CONTENT_TYPE"] = meta["content_type"]
        env["CONTENT_LENGTH"] = str(meta["length"])
    env.update(extra)
    return env


class Handler:
    """A CGI program in a folder of its own; it keeps the upload there as upload_NNNNNN.dat."""

    kind = "peer"

    def __init__(self, name, folder, argv, extra_env, through_pipe=False):
        self.name, self.folder, self.argv = name, folder, argv
        self.extra_env, self.through_pipe = extra_env, through_pipe
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp, exist_ok=True)

    def env(self, meta, method):
        return cgi_env(meta, method, {"TMPDIR": self.tmp, **self.extra_env})

    def post(self, body, meta):
        run = run_handler(self.argv, self.env(meta, "POST"), body, self.folder, self.through_pipe)
        kept = glob.glob(os.path.join(self.folder, "upload_*.dat"))
        try:
            if run.status != 0 or not run.output.lower().startswith(PAGE):
                raise RuntimeError(f"{self.name}: status {run.status}, output {run.output[:200]!r}")
            if len(kept) != 1 or sha256_of(kept[0]) != meta["file_sha256"]:
                raise RuntimeError(f"{self.name}: kept {kept} does not hold the uploaded bytes")
            if os.listdir(self.tmp):
                raise RuntimeError(f"{self.name}: left {os.listdir(self.tmp)} in its temp dir")
        finally:
            for path in kept:
                os.unlink(path)
        return run

    def get(self):
        with open(os.devnull, "rb") as empty:
            wall, status, _ = run_measured(self.argv, self.env({}, "GET"), empty,
                                           subprocess.DEVNULL, self.folder)
        if status != 0:
            raise RuntimeError(f"{self.name}: GET ended with status {status}")
        return wall


class Program(Handler):
    """The program as upload, with settings (a key of SETTINGS) in its upload.ini when given;
    base names the program's own row from the same source, without settings."""

    kind = "program"

    def __init__(self, folder, exe, through_pipe, label="", settings=None):
        os.makedirs(folder, exist_ok=True)
        shutil.copy(exe, os.path.join(folder, "upload"))
        if settings:
            with open(os.path.join(folder, "upload.ini"), "w") as f:
                f.write(SETTINGS[settings])
        source = "(pipe)" if through_pipe else "(file)"
        name = "parcelgate " + (label + " " if label else "") + source
        self.settings, self.base = settings, "parcelgate " + source
        super().__init__(name, folder, [os.path.join(folder, "upload")], {}, through_pipe)


class Patch:
    """The program's resumable mode in a folder of its own: one PATCH of the whole body into an
    upload created just before it (the creation is not timed). The finished upload is handed off
    to a kept copy upload_NNNNNN.dat beside the program. place names the file system ("" for the
    work folder). With settings (a key of SETTINGS) upload.ini has them too, and a companion
    upload.vbs stands beside the program, so that the hand-off has one to give the digest to."""

    kind = "patch"

    def __init__(self, folder, exe, through_pipe, place, label="", settings=None):
        os.makedirs(folder, exist_ok=True)
        self.folder, self.through_pipe = folder, through_pipe
        self.exe = os.path.join(folder, "upload.cgi")
        shutil.copy(exe, self.exe)
        with open(os.path.join(folder, "upload.ini"), "w") as f:
            f.write("[resumable]\nEnabled = yes\n" + (SETTINGS[settings] if settings else ""))
        if settings:
            open(os.path.join(folder, "upload.vbs"), "w").close()
        self.uploads = os.path.join(folder, "upload")
        source = "(pipe)" if through_pipe else "(file)"
        self.name = " ".join(filter(None, ["PATCH", label, place, source]))
        self.settings, self.base = settings, " ".join(filter(None, ["PATCH", place, source]))
        self.floor = " ".join(filter(None, ["dd fdatasync", place, source]))

    def create(self, length):
        """A new upload of length bytes; returns its path after the program's URL."""
        env = cgi_env({}, "POST", {"SCRIPT_NAME": "/upload", "HTTP_TUS_RESUMABLE": "1.0.0",
                                   "HTTP_UPLOAD_LENGTH": str(length)})
        created = subprocess.run([self.exe], env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, cwd=self.folder)
        location = re.search(rb"^Location: /upload(/\w+)\r$", created.stdout, re.MULTILINE)
        if created.returncode != 0 or not created.stdout.startswith(b"Status: 201") or not location:
            raise RuntimeError(f"{self.name}: the creation answered {created.stdout[:200]!r}")
        return location.group(1).decode()

    def post(self, body, meta):
        length = meta["length"]
        env = cgi_env({"content_type": "application/offset+octet-stream", "length": length},
                      "PATCH", {"SCRIPT_NAME": "/upload", "PATH_INFO": self.create(length),
                                "HTTP_TUS_RESUMABLE": "1.0.0", "HTTP_UPLOAD_OFFSET": "0"})
        run = run_handler([self.exe], env, body, self.folder, self.through_pipe)
        kept = glob.glob(os.path.join(self.folder, "upload_*.dat"))
        try:
            if (run.status != 0 or not run.output.startswith(b"Status: 204")
                    or f"Upload-Offset: {length}\r\n".encode() not in run.output):
                raise RuntimeError(f"{self.name}: status {run.status}, output {run.output[:200]!r}")
            if len(kept) != 1 or sha256_of(kept[0]) != meta["body_sha256"]:
                raise RuntimeError(f"{self.name}: kept {kept} does not hold the body")
            if glob.glob(os.path.join(self.uploads, "*.bin")):
                raise RuntimeError(f"{self.name}: left the upload's data in {self.uploads}")
        finally:
            for path in kept:
                os.unlink(path)
            # The finished upload's record, so that every round starts from an empty folder.
            shutil.rmtree(self.uploads, ignore_errors=True)
        return run


class Limit:
    """dd bs=128K of the body to a file, optionally followed by cp of the result, or flushed to
    the disk at its end (conv=fdatasync: the floor of a PATCH)."""

    def __init__(self, folder, through_pipe, copy, flush=False, place=""):
        self.folder, self.through_pipe, self.copy, self.flush = folder, through_pipe, copy, flush
        os.makedirs(folder, exist_ok=True)
        self.kind = "flush" if flush else "limit"
        head = "dd + cp" if copy else "dd fdatasync" if flush else "dd"
        self.name = " ".join(filter(None, [head, place, "(pipe)" if through_pipe else "(file)"]))

    def post(self, body, meta):
        first, second = os.path.join(self.folder, "a.dat"), os.path.join(self.folder, "b.dat")
        flush = ["conv=fdatasync"] if self.flush else []
        run = run_handler(["dd", f"of={first}", "bs=128K", "status=none", *flush], None, body,
                          self.folder, self.through_pipe)
        kept = first
        if self.copy:
            with open(os.devnull, "rb") as empty:
                wall, status, _ = run_measured(["cp", first, second], None, empty, None,
                                               self.folder)
                run.wall += wall
                run.status = run.status or status
            kept = second
        try:
            if run.status != 0 or sha256_of(kept) != meta["body_sha256"]:
                raise RuntimeError(f"{self.name}: the copy does not hold the body")
        finally:
            for path in (first, second):
                if os.path.exists(path):
                    os.unlink(path)
        return run


def peers(work):
    """The peers, each in its own folder beside a copy of its script."""

    def folder_with(script):
        """A folder for the peer, with every script of its language (its shared modules too)."""
        extension = os.path.splitext(script)[1]
        folder = os.path.join(work, extension[1:])
        os.makedirs(folder, exist_ok=True)
        for path in glob.glob(os.path.join(HERE, "peers", "*" + extension)):
            shutil.copy(path, folder)
        return folder, os.path.join(folder, script)

    php_dir, php = folder_with("upload.php")
    php_tmp = os.path.join(php_dir, "tmp")
    php_flags = ["-d", "upload_max_filesize=2G", "-d", "post_max_size=2G", "-d",
                 f"upload_tmp_dir={php_tmp}", "-d", "memory_limit=256M", "-d",
                 "max_input_time=-1", "-d", "max_execution_time=0"]
    rows = [Handler("PHP php-cgi", php_dir, ["php-cgi", *php_flags],
                    {"SCRIPT_FILENAME": php, "REDIRECT_STATUS": "200"})]
    for script, label, interpreter, env in [
        ("upload.pl", "Perl CGI.pm", "perl", {}),
        ("upload.py", "Python multipart", "/usr/bin/python3", {}),
        ("upload.js", "Node busboy", "node", {"NODE_PATH": os.path.join(HERE, "node_modules")}),
    ]:
        folder, path = folder_with(script)
        rows.append(Handler(label, folder, [interpreter, path], env))
    return rows


def variants(exe, compare, settings):
    """(label, executable, settings) of each program row: the build, the other builds, then the
    build with each of the settings."""
    return ([("", exe, None)] + [(os.path.basename(other), other, None) for other in compare]
            + [(name, exe, name) for name in settings])


def patch_rows(places, exe, compare, settings):
    """Per place (name and folder): the PATCH of each variant from a file and through a pipe,
    then dd fdatasync of the same input."""
    rows = []
    for place, folder in places:
        for n, (label, program, ini) in enumerate(variants(exe, compare, settings)):
            rows += [Patch(os.path.join(folder, f"patch-{n}-{source}"), program, pipe, place, label,
                           ini) for source, pipe in (("file", False), ("pipe", True))]
        rows += [Limit(os.path.join(folder, "limit"), pipe, False, flush=True, place=place)
                 for pipe in (False, True)]
    return rows


def all_rows(work, exe, with_peers, with_copy_limits, compare=(), tmpfs=None, settings=(),
             patch_only=False):
    places = [("", work)] + ([("tmpfs", tmpfs)] if tmpfs else [])
    if patch_only:
        return patch_rows(places, exe, compare, settings)
    rows = [Program(os.path.join(work, "program-file"), exe, False),
            Program(os.path.join(work, "program-pipe"), exe, True)]
    for n, (label, program, ini) in enumerate(variants(exe, compare, settings)[1:]):
        rows += [Program(os.path.join(work, f"compare-{n}-{source}"), program, pipe, label, ini)
                 for source, pipe in (("file", False), ("pipe", True))]
    if with_peers:
        rows += peers(work)
    copies = (False, True) if with_copy_limits else (False,)
    rows += [Limit(os.path.join(work, "limit"), pipe, copy)
             for pipe in (False, True) for copy in copies]
    return rows + patch_rows(places, exe, compare, settings)


def mount_private_tmpfs(path):
    """Mounts a tmpfs at path in a mount namespace of the run's own, which its children share and
    nothing else sees: the mount goes away with the run, however it ends. Needs root."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the mount namespace for --tmpfs")
    # Without this a mount under a shared parent would show in the namespace of the caller.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", path], check=True)


def make_body(work, size_name, pattern):
    path = os.path.join(work, f"body-{size_name}-{pattern}")
    line = subprocess.run([sys.executable, os.path.join(HERE, "body.py"), path,
                           str(SIZES[size_name]), "--pattern", pattern],
                          check=True, capture_output=True, text=True).stdout
    return path, json.loads(line)


def measure_posts(rows, work, sizes, patterns, rounds, budget):
    """Every row on every body, rows interleaved within a round. A row whose speed at the size
    before predicts a run longer than budget seconds is left out at the larger sizes."""
    results, skipped, speed = {}, {}, {}
    for size_name in sizes:
        for pattern in patterns:
            body, meta = make_body(work, size_name, pattern)
            active = []
            for row in rows:
                known = speed.get((row.name, pattern))
                if known and meta["length"] / known > budget:
                    skipped[(row.name, size_name, pattern)] = known
                else:
                    active.append(row)
            for turn in range(rounds[size_name]):
                # Each round in an order of its own (the same in every run), so that no row always
                # follows the same one: a run can leave work behind that sync does not finish,
                # and the next flush pays for it (at 1 GiB up to a second for the PATCH that
                # followed dd through a pipe in a fixed order).
                for row in random.Random(turn).sample(active, len(active)):
                    # Dirty pages of the run before are written out first, so that no run pays
                    # for another's writeback.
                    os.sync()
                    run = row.post(body, meta)
                    results.setdefault((row.name, size_name, pattern), []).append(
                        {"wall": run.wall, "rss_kib": run.rss_kib, "bytes": meta["length"]})
                    print(f"  {size_name:>3} {pattern:<6} {row.name:<20} {run.wall * 1000:9.1f} ms",
                          file=sys.stderr)
            for row in active:
                walls = [r["wall"] for r in results[(row.name, size_name, pattern)]]
                speed[(row.name, pattern)] = meta["length"] / statistics.median(walls)
            os.unlink(body)
    return results, skipped


def measure_gets(rows, rounds):
    handlers = [row for row in rows if isinstance(row, Handler) and not row.through_pipe]
    if not handlers:
        return {}
    true_row = Handler("/bin/true", handlers[0].folder, ["/bin/true"], {})
    timings = {}
    for handler in [true_row, *handlers]:
        handler.get()  # the first GET of the program writes its form page
        timings[handler.name] = statistics.median(handler.get() for _ in range(rounds))
    return timings


def summarize(results):
    table = {}
    for (name, size_name, pattern), runs in results.items():
        wall = statistics.median(r["wall"] for r in runs)
        table[(name, size_name, pattern)] = {
            "mbps": runs[0]["bytes"] / wall / 1e6,
            "wall_ms": wall * 1000,
            "fastest_ms": min(r["wall"] for r in runs) * 1000,
            "slowest_ms": max(r["wall"] for r in runs) * 1000,
            "rss_mib": max(r["rss_kib"] for r in runs) / 1024,
            "rounds": len(runs),
        }
    return table


def limit_for(name, copy):
    source = "(pipe)" if "(pipe)" in name else "(file)"
    return ("dd + cp " if copy else "dd ") + source


def ratio(table, entry, limit, size_name, pattern):
    """The row's speed over the limit row's, blank when that row was not run."""
    base = table.get((limit, size_name, pattern))
    return f"{entry['mbps'] / base['mbps']:.2f}" if base else ""


def row_lines(rows, table, skipped, size_name, pattern, cells):
    """A table line per row; cells gives the columns after the name of a row that was run."""
    lines = []
    for row in rows:
        entry = table.get((row.name, size_name, pattern))
        if entry is None:
            known = skipped[(row.name, size_name, pattern)]
            lines.append(f"| {row.name} | not run: {known / 1e6:.1f} MB/s at the size before "
                         "| | | | |")
        else:
            lines.append(f"| {row.name} | " + " | ".join(cells(row, entry, table, size_name,
                                                               pattern)) + " |")
    return lines


def form_cells(row, entry, table, size_name, pattern):
    rss = "" if row.kind == "limit" else f"{entry['rss_mib']:.1f}"
    dd, ddcp = (ratio(table, entry, limit_for(row.name, copy), size_name, pattern)
                for copy in (False, True))
    return [f"{entry['mbps']:.0f}", f"{entry['wall_ms']:.1f}", dd, ddcp, rss]


def patch_cells(row, entry, table, size_name, pattern):
    """A PATCH row is set against dd fdatasync of the same input on the same file system."""
    floor = row.floor if row.kind == "patch" else row.name
    rss = "" if row.kind == "flush" else f"{entry['rss_mib']:.1f}"
    return [f"{entry['mbps']:.0f}", f"{entry['wall_ms']:.1f}",
            f"{entry['fastest_ms']:.1f} to {entry['slowest_ms']:.1f}",
            ratio(table, entry, floor, size_name, pattern), rss]


def format_tables(table, skipped, gets, rows, sizes, patterns):
    form = [row for row in rows if row.kind not in PATCH_KINDS]
    patch = [row for row in rows if row.kind in PATCH_KINDS]
    lines = []
    for size_name in sizes:
        for pattern in patterns:
            if form:
                lines += [f"**{size_name}, {pattern} bytes**", "",
                          "| row | MB/s | ms | x dd | x dd + cp | peak RSS MiB |",
                          "| --- | ---: | ---: | ---: | ---: | ---: |"]
                lines += row_lines(form, table, skipped, size_name, pattern, form_cells)
                lines.append("")
            lines += [f"**{size_name}, {pattern} bytes, one PATCH of the whole body**", "",
                      "| row | MB/s | ms | fastest to slowest ms | x dd fdatasync | peak RSS MiB |",
                      "| --- | ---: | ---: | ---: | ---: | ---: |"]
            lines += row_lines(patch, table, skipped, size_name, pattern, patch_cells)
            lines.append("")
    if not gets:
        return "\n".join(lines)
    base = gets["/bin/true"]
    lines += ["**GET of the form page**", "", "| row | ms | x /bin/true |", "| --- | ---: | ---: |"]
    lines += [f"| {name} | {wall * 1000:.2f} | {wall / base:.2f} |" for name, wall in gets.items()]
    lines.append("")
    return "\n".join(lines)


def format_targets(table, gets, rows, sizes, patterns):
    """Each size and pattern: the program against dd (and dd + cp) of the same input and against
    the fastest peer; the time of stress bytes over random ones; peak RSS and the GET."""
    lines = ["**Targets**", ""]
    peer_names = [row.name for row in rows if row.kind == "peer"]
    programs = {"file": "parcelgate (file)", "pipe": "parcelgate (pipe)"}
    for size_name in sizes:
        for pattern in patterns:
            ratios = []
            for source, name in programs.items():
                entry = table[(name, size_name, pattern)]
                for copy in (False, True):
                    limit = limit_for(name, copy)
                    if (limit, size_name, pattern) in table:
                        ratios.append(f"{source} {ratio(table, entry, limit, size_name, pattern)}x "
                                      f"{limit.split(' (')[0]}")
            text = f"- {size_name} {pattern}: " + ", ".join(ratios)
            ours = table[(programs["file"], size_name, pattern)]["mbps"]
            measured = [n for n in peer_names if (n, size_name, pattern) in table]
            if measured:
                best = max(measured, key=lambda n: table[(n, size_name, pattern)]["mbps"])
                text += (f", {ours / table[(best, size_name, pattern)]['mbps']:.1f}x the fastest "
                         f"peer ({best})")
            lines.append(text)
        if {"random", "stress"} <= set(patterns):
            costs = []
            for source, name in programs.items():
                walls = [table[(name, size_name, p)]["wall_ms"] for p in ("stress", "random")]
                costs.append(f"{source} {walls[0] / walls[1]:.2f}")
            lines.append(f"- {size_name}: time of stress bytes over random, " + ", ".join(costs))
    # The builds' own rows: a settings row's peak (types loads the content database) is in the
    # tables.
    builds = {row.name for row in rows if row.kind == "program" and not row.settings}
    rss = [entry["rss_mib"] for (name, _, _), entry in table.items() if name in builds]
    lines.append(f"- peak RSS of the program: {min(rss):.2f} to {max(rss):.2f} MiB")
    lines.append(f"- GET: {gets[programs['file']] / gets['/bin/true']:.2f}x /bin/true")
    lines.append("")
    return "\n".join(lines)


def format_pairs(results, rows, sizes, patterns):
    """Each row of another build or with settings against the program's row of the same input
    and source without them. Both run once in every round, so their times in one round make a
    pair: the ratio is the median of the rounds' ratios."""
    lines = ["**Against the program's own row, round by round**", "",
             "| row | body | ms | the program's row, ms | ratio | lowest to highest |",
             "| --- | --- | ---: | ---: | ---: | ---: |"]
    for row in (row for row in rows if getattr(row, "base", row.name) != row.name):
        for size_name in sizes:
            for pattern in patterns:
                with_them = [run["wall"] for run in results.get((row.name, size_name, pattern), [])]
                without = [run["wall"] for run in results.get((row.base, size_name, pattern), [])]
                if not with_them or not without:
                    continue
                ratios = [a / b for a, b in zip(with_them, without)]
                lines.append(f"| {row.name} | {size_name} {pattern} | "
                             f"{statistics.median(with_them) * 1000:.1f} | "
                             f"{statistics.median(without) * 1000:.1f} | "
                             f"{statistics.median(ratios):.3f} | "
                             f"{min(ratios):.2f} to {max(ratios):.2f} |")
    lines.append("")
    return "\n".join(lines)


COLOURS = ["#9400d3", "#009e73", "#56b4e9", "#e69f00", "#c8b400", "#0072b2", "#d55e00",
           "#000000", "#cc79a7", "#7f7f7f"]


def plot(table, rows, sizes, patterns, work, png):
    """Throughput against upload size, one line per row; rows are (name, kind) pairs and limit
    rows are dashed."""
    data = os.path.join(work, "plot.dat")
    with open(data, "w") as f:
        for pattern in patterns:
            for name, _ in rows:
                f.write(f'"{name}"\n')
                for size_name in sizes:
                    entry = table.get((name, size_name, pattern))
                    if entry:
                        f.write(f"{SIZES[size_name] / (1 << 20)} {entry['mbps']:.1f}\n")
                f.write("\n\n")
    script = [
        "set terminal pngcairo size 1200,560 font ',10'", f"set output '{png}'",
        "set multiplot layout 1,2", "set logscale x 2", "set xlabel 'upload size (MiB)'",
        "set ylabel 'MB/s (whole process)'", "set key outside bottom center horizontal maxrows 4",
        "set grid", f"set xrange [0.7:{1.4 * SIZES[sizes[-1]] / (1 << 20)}]", "set yrange [0:*]"]
    for block, pattern in enumerate(patterns):
        lines = [f"'{data}' index {block * len(rows) + i} using 1:2 with linespoints "
                 f"lw {3 if kind == 'program' else 2} lc rgb '{COLOURS[i % len(COLOURS)]}' "
                 f"dt {2 if kind == 'limit' else 1} title columnheader(1)"
                 for i, (_, kind) in enumerate(rows)]
        script += [f"set title '{pattern} bytes'", "plot " + ", ".join(lines)]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def replot(saved, png, work):
    """Draws the plot again from the medians a run saved with --json."""
    with open(saved) as f:
        medians = json.load(f)
    table, rows, sizes, patterns = {}, [], [], []
    for key, entry in medians.items():
        if key == "get":
            continue
        name, size_name, pattern = key.split("|")
        if name.startswith(("PATCH", "dd fdatasync")):
            continue  # the plot is of the form uploads
        table[(name, size_name, pattern)] = entry
        kind = ("program" if name.startswith("parcelgate")
                else "limit" if name.startswith("dd") else "peer")
        for known, item in ((rows, (name, kind)), (sizes, size_name), (patterns, pattern)):
            if item not in known:
                known.append(item)
    plot(table, rows, sizes, patterns, work, png)


def report(text, args, data):
    """Prints the tables, and writes them to --table and the figures to --json when asked."""
    print(text)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)


def check_sizes(parser, sizes):
    """sizes, when the bench has a body for each; a usage error naming the sizes it has if not."""
    unknown = [size for size in sizes if size not in SIZES]
    if unknown:
        parser.error(f"unknown size {', '.join(unknown)}: the sizes are {', '.join(SIZES)}")
    return sizes


def sizes_and_rounds(parser, sizes_text, rounds_text):
    """The sizes asked for, in order, and the rounds of each; a size that the bench has no body
    for, or fewer round counts than sizes, is a usage error."""
    sizes = check_sizes(parser, sizes_text.split(","))
    counts = rounds_text.split(",")
    if len(counts) < len(sizes) or not all(n.isdigit() and int(n) > 0 for n in counts):
        parser.error(f"--rounds {rounds_text}: one count above 0 for each of {', '.join(sizes)}")
    return sizes, dict(zip(sizes, (int(n) for n in counts)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", help="the built parcelgate executable")
    parser.add_argument("--work", help="scratch folder on the disk under test")
    parser.add_argument("--sizes", default="1M,64M,1G", help=f"of {', '.join(SIZES)}")
    parser.add_argument("--patterns", default="random,stress")
    parser.add_argument("--rounds", default="9,5,5", help="rounds per size, in --sizes order")
    parser.add_argument("--budget", type=float, default=60,
                        help="seconds a single run may be expected to take")
    parser.add_argument("--get-rounds", type=int, default=30)
    parser.add_argument("--no-peers", action="store_true", help="the program and limits only")
    parser.add_argument("--compare", action="append", default=[], metavar="EXE",
                        help="another build of the program, in rows of its own beside the first")
    parser.add_argument("--settings", action="append", default=[], choices=sorted(SETTINGS),
                        help="rows of the program (form and PATCH) with these settings in its "
                             "upload.ini, beside the rows without: digest ([handoff] Digest = "
                             "sha256), types ([accept] Types = application/octet-stream)")
    parser.add_argument("--no-copy-limits", action="store_true",
                        help="leave out the dd + cp rows")
    parser.add_argument("--patch-only", action="store_true",
                        help="only the PATCH rows and their floor, dd fdatasync")
    parser.add_argument("--tmpfs", action="store_true",
                        help="the PATCH rows once more on a tmpfs under --work, where flushes "
                             "cost nothing (needs root: mounted in a mount namespace of the run's "
                             "own)")
    parser.add_argument("--table", help="write the table (markdown) here too")
    parser.add_argument("--json", help="write the medians here")
    parser.add_argument("--plot", help="write the throughput plot (PNG) here")
    parser.add_argument("--replot", metavar="JSON", help="only draw --plot from a saved --json")
    args = parser.parse_args()
    if args.replot:
        with tempfile.TemporaryDirectory() as work:
            replot(args.replot, os.path.abspath(args.plot), work)
        return
    if not args.program or not args.work:
        parser.error("--program and --work are needed to measure")
    sizes, rounds = sizes_and_rounds(parser, args.sizes, args.rounds)
    patterns = args.patterns.split(",")
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    global SPAWN
    SPAWN = build_spawn(args.work)
    tmpfs = os.path.join(args.work, "tmpfs") if args.tmpfs else None
    if tmpfs:
        mount_private_tmpfs(tmpfs)
    rows = all_rows(args.work, os.path.abspath(args.program), not args.no_peers,
                    not args.no_copy_limits, [os.path.abspath(exe) for exe in args.compare], tmpfs,
                    args.settings, args.patch_only)
    results, skipped = measure_posts(rows, args.work, sizes, patterns, rounds, args.budget)
    table = summarize(results)
    gets = measure_gets(rows, args.get_rounds)
    text = format_tables(table, skipped, gets, rows, sizes, patterns)
    if not args.patch_only:
        text += "\n" + format_targets(table, gets, rows, sizes, patterns)
    if args.settings or args.compare:
        text += "\n" + format_pairs(results, rows, sizes, patterns)
    report(text, args, {"|".join(k): v for k, v in table.items()} | {"get": gets})
    if args.plot and not args.patch_only:
        plot(table, [(row.name, row.kind) for row in rows if row.kind not in PATCH_KINDS], sizes,
             patterns, args.work, os.path.abspath(args.plot))


if __name__ == "__main__":
    main()
