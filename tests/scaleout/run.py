#!/usr/bin/python3
"""Several web servers, one uploads folder on a real GlusterFS. Started as root, it runs itself
again in namespaces of its own (a PID namespace, so that nothing it started outlives it; a
network namespace, so that GlusterFS's ports are its own and only loopback exists; a mount
namespace, so that its mounts and the folders bound over GlusterFS's system folders vanish with
it) and there brings up the test bed of bed.py and runs the cases: form uploads, the tus-js-client
cases of cases.mjs, the crash matrix's PATCH and hand-off operations on the shared folder, and the
figures. Afterwards GlusterFS's system folders must be as they were. Prints one line per case
and 'N passed, N failed'; a machine without FUSE skips the whole with its reason.

Usage: run.py [--program build/parcelgate] [--tests build/parcelgate_tests] [--keep]"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time

# The source tree stays as it was: no __pycache__ beside the modules.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(REPO, "tests", "servers")]

from gluster import SYSTEM_FILES, SYSTEM_FOLDERS  # noqa: E402
from harness import PATH_ENV, Tally  # noqa: E402

# The operations of the crash matrix that PATCH or hand an upload off.
CRASH_CASES = ("ACreationWithTheWholeUpload", "APatchThatCommitsOnTheWayAndCompletes",
               "AChecksumRollback", "TheSweep")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(REPO, "build", "parcelgate"))
    parser.add_argument("--tests", default=os.path.join(REPO, "build", "parcelgate_tests"))
    parser.add_argument("--keep", action="store_true", help="keep the test folder")
    parser.add_argument("--parts", default="forms,bricks,figures,tus,crash",
                        help="which parts to run, of forms, bricks, figures, tus and crash")
    parser.add_argument("--inside", default="", help=argparse.SUPPRESS)
    return parser.parse_args()


def why_not():
    """The reason this machine cannot run the bed; empty when it can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    with open("/proc/filesystems", encoding="utf-8") as f:
        if not any(line.split()[-1] == "fuse" for line in f if line.strip()):
            return "the kernel has no FUSE file system"
    return ""


def system_state():
    """Every entry under GlusterFS's system folders, with owner and mode, and the system files
    that the doc's blocks change, with their content's digest."""
    lines = []
    for path in SYSTEM_FILES + ("/etc/updatedb.conf.bak",):
        if os.path.lexists(path):
            with open(path, "rb") as f:
                lines.append(f"{path} {hashlib.sha256(f.read()).hexdigest()}")
    for top in SYSTEM_FOLDERS + ("/run/glusterd.socket",):
        for folder, dirs, files in os.walk(top) if os.path.isdir(top) else [("", [], [top])]:
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                if name and os.path.lexists(name):
                    st = os.lstat(name)
                    lines.append(f"{name} {st.st_uid}:{st.st_gid} {st.st_mode:o} {st.st_size}")
    return sorted(set(lines))


def outside(args):
    reason = why_not()
    if reason:
        print(f"SKIP  the scale-out bed: {reason}")
        print("0 passed, 0 failed, 1 skipped")
        return 0
    before = system_state()
    root = tempfile.mkdtemp(prefix="parcelgate-scaleout-")
    os.chmod(root, 0o755)
    argv = ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--mount",
            "--propagation", "private", sys.executable, os.path.abspath(__file__),
            "--program", os.path.abspath(args.program), "--tests", os.path.abspath(args.tests),
            "--parts", args.parts, "--inside", root]
    status = subprocess.run(argv, env={"PATH": PATH_ENV, "HOME": root}, check=False).returncode
    after = system_state()
    if after != before:
        print("FAIL  GlusterFS's system folders changed:")
        sys.stdout.writelines(f"  - {line}\n" for line in sorted(set(before) - set(after)))
        sys.stdout.writelines(f"  + {line}\n" for line in sorted(set(after) - set(before)))
        status = status or 1
    if status == 0 and not args.keep:
        subprocess.run(["rm", "-rf", root], check=False)
    else:
        print(f"test folder kept in {root}")
    return status


def crash_matrix(bed, tests, tally):
    """The crash matrix's operations at once, each in a folder of its own on a mount of the
    shared folder, with its sites, uploads folders and temporary folders there."""
    shared = os.path.join(bed.live_node().site, "crash")
    runs = {}
    for case in CRASH_CASES:
        folder = os.path.join(shared, case)
        os.makedirs(folder)
        runs[case] = (folder, time.monotonic(), subprocess.Popen(
            [tests, f"--gtest_filter=Builds/ResumableCrash.{case}/native"],
            env={"PATH": PATH_ENV, "TMPDIR": folder}, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True))
    for case, (folder, began, process) in runs.items():
        def one(folder=folder, began=began, process=process):
            output, _ = process.communicate(timeout=1800)
            lines = [line for line in output.splitlines() if line.startswith("[ crash")]
            lines.append(f"{time.monotonic() - began:.0f} s")
            print("\n".join(f"      {line}" for line in lines), flush=True)
            if process.returncode != 0 or "[  PASSED  ] 1 test" not in output:
                raise AssertionError(output[-6000:])
            if os.listdir(folder):
                raise AssertionError(f"left in {folder}: {os.listdir(folder)}")
        tally.run(f"crash matrix on the shared folder: {case}", one)


def tus_cases(bed, root, tally):
    """cases.mjs against the bed; its counts join the tally."""
    description = os.path.join(root, "bed.json")
    with open(description, "w", encoding="utf-8") as f:
        f.write(bed.describe())
    node = subprocess.run(["node", os.path.join(HERE, "cases.mjs"), "--bed", description],
                          env={"PATH": PATH_ENV, "HOME": root}, check=False,
                          stdout=subprocess.PIPE, text=True, timeout=1800)
    lines = node.stdout.strip().splitlines() or [""]
    # Its own closing line becomes part of the tally's.
    print("\n".join(lines[:-1]), flush=True)
    counts = lines[-1].split()
    if len(counts) == 4 and counts[1] == "passed,":
        tally.passed += int(counts[0])
        tally.failed += int(counts[2])
    if node.returncode != 0 and (len(counts) != 4 or counts[2] == "0"):
        print(f"FAIL  cases.mjs ended with status {node.returncode}")
        tally.failed += 1


def inside(args):
    from bed import Bed
    from bricks import brick_killed_mid_upload
    from figures import figures
    from forms import concurrent_form_uploads

    root = args.inside
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, env={"PATH": PATH_ENV})
    tally = Tally()
    bed = Bed(root, args.program)
    try:
        bed.start()
    except Exception:
        bed.stop()
        raise
    try:
        parts = args.parts.split(",")
        if "forms" in parts:
            notes = []
            tally.run("200 form uploads at once, each companion through the other node",
                      lambda: notes.append(concurrent_form_uploads(bed)))
            print("\n".join(f"      {note}" for note in notes), flush=True)
        if "bricks" in parts:
            notes = []
            tally.run("a brick killed (SIGKILL) mid-upload: every upload kept, the same on each "
                      "brick once healed", lambda: notes.append(brick_killed_mid_upload(bed)))
            print("\n".join(f"      {note}" for note in notes), flush=True)
        if "figures" in parts:
            tally.run("figures", lambda: print(figures(bed, root), flush=True))
        if "tus" in parts:
            tus_cases(bed, root, tally)
        if "crash" in parts:
            crash_matrix(bed, args.tests, tally)
    finally:
        bed.stop()
    print(tally.summary())
    return 1 if tally.failed else 0


def main():
    args = arguments()
    return inside(args) if args.inside else outside(args)


if __name__ == "__main__":
    sys.exit(main())
