#!/usr/bin/python3
"""Times uploads end to end through real web servers, client to kept copy: curl posts a
multipart body to each handler behind each server (bench/sites.py) and the time runs until the
answer has arrived, after the handler has kept the file. Then ab keeps many uploads of 1 MiB in
flight at once through nginx (200 by default), for the program and for php-fpm. A run counts only when every upload
arrived whole: each kept file has the uploaded size and SHA-256, and the handler's temporary
folder is empty again. Every server is started here on a free loopback port inside --work and
stopped at the end."""
import argparse
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import time

import run
import sites
import syscalls

CONCURRENT_ROWS = ("nginx-cgi", "nginx-fastcgi", "nginx-fastcgi-unbuffered", "nginx-php",
                   "nginx-fastcgi-managed", "nginx-fastcgi-unbuffered-managed")


def check_kept(row, meta, count):
    """Every kept file holds the uploaded bytes and the row's temporary folder empties; the
    kept files are removed."""
    kept = row.kept()
    try:
        if len(kept) != count:
            raise RuntimeError(f"{row.name}: {len(kept)} kept files, want {count}")
        for path in kept:
            if os.path.getsize(path) != meta["file_size"] or run.sha256_of(path) != meta["file_sha256"]:
                raise RuntimeError(f"{row.name}: {path} does not hold the uploaded bytes")
        if not sites.wait_until(lambda: not os.listdir(row.tmp), 5):
            raise RuntimeError(f"{row.name}: left {os.listdir(row.tmp)} in {row.tmp}")
    finally:
        for path in kept:
            os.unlink(path)


def post(row, body, meta, work):
    """One upload with curl; returns curl's total time in seconds. Expect: 100-continue is off,
    as a browser sends none."""
    answer = os.path.join(work, "answer")
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "600", "-o", answer, "-w", "%{http_code} %{time_total}",
         "-X", "POST", "-H", f"Content-Type: {meta['content_type']}", "-H", "Expect:",
         "--upload-file", body, row.url],
        capture_output=True, text=True, timeout=700, check=False)
    status, _, seconds = result.stdout.partition(" ")
    with open(answer, "rb") as f:
        page = f.read()
    if result.returncode != 0 or status != "200" or b"<html" not in page.lower():
        raise RuntimeError(f"{row.name}: curl {result.returncode}, status {status}, "
                           f"answer {page[:200]!r} {result.stderr}")
    check_kept(row, meta, 1)
    return float(seconds)


def measure_posts(rows, work, sizes, rounds):
    """Rows take turns within each round; dirty pages are written out before every upload.
    MB/s is body bytes (10^6) per second of curl's total time."""
    table = {}
    warm_body, warm_meta = run.make_body(work, "1M", "random")
    for row in rows:
        # Not timed: the first request of a handler pays for the server's lazy start-up.
        post(row, warm_body, warm_meta, work)
    os.unlink(warm_body)
    for size_name in sizes:
        body, meta = run.make_body(work, size_name, "random")
        times = {row.key: [] for row in rows}
        for _ in range(rounds[size_name]):
            for row in rows:
                os.sync()
                seconds = post(row, body, meta, work)
                times[row.key].append(seconds)
                print(f"  {size_name:>3} {row.name:<44} {seconds * 1000:9.1f} ms", file=sys.stderr)
        os.unlink(body)
        for key, runs in times.items():
            median = statistics.median(runs)
            table[(key, size_name)] = {"ms": median * 1000, "mbps": meta["length"] / median / 1e6,
                                       "rounds": len(runs)}
    return table


def ab_load(row, body, meta, work, requests, concurrency):
    """One ab run; returns uploads per second, the 99th percentile in ms and ab's own CPU
    share, after checking that every upload was kept whole."""
    csv = os.path.join(work, "percentiles.csv")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    result = subprocess.run(
        ["ab", "-q", "-n", str(requests), "-c", str(concurrency), "-s", "120", "-e", csv,
         "-p", body, "-T", meta["content_type"], row.url],
        capture_output=True, text=True, timeout=900, check=False)
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = result.stdout
    whole = f"Complete requests:      {requests}\nFailed requests:        0\n"
    if result.returncode != 0 or whole not in out or "Non-2xx" in out:
        raise RuntimeError(f"{row.name}: ab did not complete every upload:\n{out}{result.stderr}")
    check_kept(row, meta, requests)
    with open(csv) as f:
        percentiles = dict(line.strip().split(",") for line in f.readlines()[1:])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    return {"rate": rate, "p99": float(percentiles["99"]), "ab_cpu": cpu / wall}


def measure_load(rows, work, rounds, requests, concurrency):
    body, meta = run.make_body(work, "1M", "random")
    results = {}
    for _ in range(rounds):
        for row in rows:
            os.sync()
            got = ab_load(row, body, meta, work, requests, concurrency)
            results.setdefault(row.key, []).append(got)
            print(f"  {concurrency} x 1M {row.name:<40} {got['rate']:8.1f}/s p99 "
                  f"{got['p99']:.0f} ms", file=sys.stderr)
    os.unlink(body)
    return {key: {k: statistics.median(r[k] for r in runs) for k in runs[0]} | {"rounds": len(runs)}
            for key, runs in results.items()}


def count_syscalls(rows, servers, work, size_name):
    """One traced upload per row (timed by nothing: strace slows every call)."""
    body, meta = run.make_body(work, size_name, "random")
    counts = {}
    for row in rows:
        folder = os.path.join(work, "strace", row.key)
        counts[row.key] = syscalls.trace_upload(row, servers.groups(),
                                                lambda: post(row, body, meta, work), folder,
                                                meta["file_size"] // 2)
    os.unlink(body)
    return syscalls.format_counts(counts, rows, size_name)


def format_posts(table, rows, sizes):
    head = "| server, handler |" + "".join(f" {s} MB/s | {s} ms |" for s in sizes)
    lines = [head, "| --- |" + " ---: | ---: |" * len(sizes)]
    for row in rows:
        cells = "".join(f" {table[(row.key, s)]['mbps']:.0f} | {table[(row.key, s)]['ms']:.1f} |"
                        for s in sizes)
        lines.append(f"| {row.name} |{cells}")
    return "\n".join(lines) + "\n"


COMPARED = [("apache-cgid", "apache-php"), ("nginx-cgi", "nginx-php"), ("nginx-cgi", "nginx-node"),
            ("nginx-cgi-unbuffered", "nginx-cgi"), ("nginx-fastcgi", "nginx-php"),
            ("nginx-fastcgi", "nginx-cgi"), ("lighttpd-fastcgi", "lighttpd-cgi")]


def format_ratios(table, rows, sizes):
    """How many times the first row's speed the second's is, on the same server."""
    names = {row.key: row.name for row in rows}
    lines = ["**Side by side on the same server (x = MB/s of the first / MB/s of the second)**", ""]
    for ours, theirs in COMPARED:
        ratios = ", ".join(f"{s}: {table[(ours, s)]['mbps'] / table[(theirs, s)]['mbps']:.1f}x"
                           for s in sizes)
        lines.append(f"- {names[ours]} against {names[theirs]}: {ratios}")
    return "\n".join(lines) + "\n"


def format_load(table, rows, requests, concurrency):
    lines = [f"**{concurrency} concurrent uploads of 1 MiB through nginx ({requests} in all)**", "",
             "| server, handler | uploads/s | p99 ms | ab CPU |", "| --- | ---: | ---: | ---: |"]
    for row in rows:
        entry = table[row.key]
        lines.append(f"| {row.name} | {entry['rate']:.0f} | {entry['p99']:.0f} | "
                     f"{entry['ab_cpu'] * 100:.0f}% |")
    return "\n".join(lines) + "\n"


def stop_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the built parcelgate executable")
    parser.add_argument("--work", required=True, help="scratch folder on the disk under test")
    parser.add_argument("--sizes", default="1M,64M,1G", help=f"of {', '.join(run.SIZES)}")
    parser.add_argument("--rounds", default="21,7,3", help="rounds per size, in --sizes order")
    parser.add_argument("--load-rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=2000, help="uploads per ab run")
    parser.add_argument("--concurrency", type=int, default=200)
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="fcgiwrap processes and php-fpm children")
    parser.add_argument("--managed", action="store_true",
                        help="beside each FastCGI row through nginx, one served by a program that "
                             "manages up to --workers workers (PARCELGATE_RESPONDERS)")
    parser.add_argument("--table", help="write the tables (markdown) here too")
    parser.add_argument("--json", help="write the medians here")
    parser.add_argument("--syscalls", metavar="SIZE",
                        help="only count the system calls of one upload of SIZE per row (strace)")
    args = parser.parse_args()
    sizes, rounds = run.sizes_and_rounds(parser, args.sizes, args.rounds)
    if args.syscalls:
        run.check_sizes(parser, [args.syscalls])
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    signal.signal(signal.SIGTERM, stop_on_signal)
    servers = sites.Sites(work, os.path.abspath(args.program), args.workers, args.managed)
    load_before = os.getloadavg()[0]
    try:
        servers.start()
        rows = servers.rows()
        if args.syscalls:
            print(count_syscalls(rows, servers, work, args.syscalls))
            return
        posts = measure_posts(rows, work, sizes, rounds)
        loaded = [row for row in rows if row.key in CONCURRENT_ROWS]
        load = measure_load(loaded, work, args.load_rounds, args.requests, args.concurrency)
    except Exception:
        servers.print_logs()
        raise
    finally:
        servers.stop()
    text = format_posts(posts, rows, sizes) + "\n" + format_ratios(posts, rows, sizes)
    text += "\n" + format_load(load, loaded, args.requests, args.concurrency)
    # Other work on the machine moves these figures more than anything measured here.
    text += (f"\nLoad average (1 min) at the start and the end: {load_before:.1f}, "
             f"{os.getloadavg()[0]:.1f}\n")
    run.report(text, args, {"posts": {"|".join(k): v for k, v in posts.items()}, "load": load})


if __name__ == "__main__":
    main()
