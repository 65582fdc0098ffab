"""Counts the system calls that carry an upload's bytes through the servers: one upload of a row
with strace attached to every thread of every server process, then, per kind of process, the
calls on each descriptor that carried at least half of the body, and their bytes."""
import os
import signal
import subprocess

from sites import wait_until

CARRIERS = ("read,write,pread64,pwrite64,readv,writev,preadv,pwritev,pwritev2,recvfrom,sendto,"
            "recvmsg,sendmsg,sendfile,splice,copy_file_range,execve")

def threads_of(groups):
    """(thread id, command name) of every thread of every process in these process groups."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.getpgid(int(entry)) not in groups:
                continue
            for tid in os.listdir(f"/proc/{entry}/task"):
                with open(f"/proc/{entry}/task/{tid}/comm") as f:
                    found.append((tid, f.read().strip()))
        except OSError:
            continue
    return found


def process_name(tid):
    """The command name of the process that a thread started after the tracer attached belongs
    to (Node's file writes run on such threads)."""
    try:
        with open(f"/proc/{tid}/status") as f:
            tgid = next(line.split()[1] for line in f if line.startswith("Tgid:"))
        with open(f"/proc/{tgid}/comm") as f:
            return f.read().strip()
    except (OSError, StopIteration):
        return "?"


def parse(path, name):
    """The process's name (what it executed, if it did) and {(call, fd): [calls, bytes]}."""
    carried = {}
    with open(path, errors="replace") as f:
        for line in f:
            call, _, rest = line.partition("(")
            if call == "execve" and line.rstrip().endswith("= 0"):
                name = os.path.basename(rest.split('"')[1])
                continue
            fd, _, _ = rest.partition(",")
            _, _, result = line.rpartition(" = ")
            if fd.isdigit() and result.strip().isdigit():
                entry = carried.setdefault((call, int(fd)), [0, 0])
                entry[0] += 1
                entry[1] += int(result)
    return name, carried


def summarize(folder, names, floor):
    """Per process name and call: calls and bytes over the descriptors that carried at least
    floor bytes. Threads of one process share descriptors, so a descriptor counts over all the
    threads that used it (Node writes its files from several)."""
    by_descriptor = {}
    for file in sorted(os.listdir(folder)):
        tid = file.rpartition(".")[2]
        name, carried = parse(os.path.join(folder, file), names.get(tid) or process_name(tid))
        for (call, fd), (calls, size) in carried.items():
            entry = by_descriptor.setdefault((name, call, fd), [0, 0])
            entry[0] += calls
            entry[1] += size
    totals = {}
    for (name, call, _), (calls, size) in by_descriptor.items():
        if size >= floor:
            entry = totals.setdefault((name, call), [0, 0])
            entry[0] += calls
            entry[1] += size
    return totals


def trace_upload(row, groups, upload, folder, floor):
    """Runs upload() with strace on every server thread; returns summarize() of the traces."""
    os.makedirs(folder)
    threads = threads_of(groups)
    argv = ["strace", "-qq", "-ff", "-s", "0", "-e", f"trace={CARRIERS}", "-o",
            os.path.join(folder, "st")]
    for tid, _ in threads:
        argv += ["-p", tid]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_until(lambda: len(os.listdir(folder)) >= len(threads), 20):
            raise RuntimeError(f"strace did not attach to every server thread for {row.name}")
        upload()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
    return summarize(folder, dict(threads), floor)


def format_counts(counts_by_row, rows, size_name):
    lines = [f"**System calls that carry one upload of {size_name}, by process**", "",
             "| server, handler | process | call | calls | MiB |",
             "| --- | --- | --- | ---: | ---: |"]
    for row in rows:
        for (name, call), (calls, size) in sorted(counts_by_row[row.key].items()):
            lines.append(f"| {row.name} | {name} | {call} | {calls} | {size / (1 << 20):.1f} |")
    return "\n".join(lines) + "\n"
