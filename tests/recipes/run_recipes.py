"""The Debian 12 recipes of docs/deploy.md, run as written, each in a fresh Debian root, and
then checked through the real server.

For each server (apache, nginx, lighttpd, nginx-fastcgi, apache-fastcgi, lighttpd-fastcgi, in
parallel): the base root
(base_root.py, cached in build-recipes/) is unpacked into a temporary folder, with the
repository's tracked and new files copied in as the clone /root/parcelgate, the machine's /etc/resolv.conf, and the systemctl
stand-in (systemctl.sh) as /usr/local/sbin/systemctl. inside.sh then runs the server's recipe
blocks (blocks.py) in the root, as pid 1 of `unshare --mount --pid --net --fork`: /proc and /dev
are mounted in that mount namespace only, the servers listen on port 80 of that network
namespace, and slirp4netns, a user-mode network stack, gives it the way out to the package
mirror without a change to the machine's own network. The checks (checks.py) follow, and then
the namespace ends, which ends every process in it; the temporary folder goes.

Prints the base root's packages and each recipe's text as it runs it, each check's result and
the timings; ends with "N passed, M failed", the exit status 1 when any check failed.

Usage: run_recipes.py [--servers apache,nginx,...] [--cache DIR] [--keep]
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "docs"))

import base_root  # noqa: E402
import blocks  # noqa: E402
import checks  # noqa: E402
from run_blocks import fresh_copy  # noqa: E402

# The recipes build the program with cmake, whose parallel build this sets; six roots build at
# once on a machine that other work shares.
BUILD_JOBS = "2"
# What a fresh root must not hold yet: every recipe installs these itself.
NOT_IN_BASE = ("apache2", "nginx", "lighttpd", "fcgiwrap", "spawn-fcgi", "cmake", "g++")


def unpack(tarball, folder):
    root = os.path.join(folder, "root")
    os.makedirs(root)
    subprocess.run(["tar", "-C", root, "-xf", tarball], check=True)
    clone = fresh_copy(os.path.join(root, "root"))
    os.rename(clone, os.path.join(root, "root", "parcelgate"))
    for name in ("resolv.conf", "hosts", "hostname"):  # the machine's own, as the installer's
        shutil.copy(os.path.join("/etc", name), os.path.join(root, "etc", name))
    shutil.copy(os.path.join(HERE, "systemctl.sh"), os.path.join(root, "usr/local/sbin/systemctl"))
    os.chmod(os.path.join(root, "usr/local/sbin/systemctl"), 0o755)
    return root


def wait_for(log, words, process, seconds):
    """Waits until a line of log is one of words, or process ends; returns that line or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.rstrip("\n") in words:
                    return line.rstrip("\n")
        if process.poll() is not None:
            return None
        time.sleep(1)
    return None


class Recipe:
    def __init__(self, server, folder):
        self.server = server
        self.folder = folder
        self.log = os.path.join(folder, "recipe.log")
        self.results = []
        self.times = {}

    def report(self, name, error):
        self.results.append((name, error))

    def run(self, tarball):
        began = time.monotonic()
        root = unpack(tarball, self.folder)
        files = []
        for number, block in enumerate(blocks.recipe(self.server)):
            files.append(os.path.join(self.folder, f"block-{number}.sh"))
            with open(files[-1], "w", encoding="utf-8") as f:
                f.write(block.text)
        self.times["unpack"] = time.monotonic() - began
        began = time.monotonic()
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=BUILD_JOBS)
        with open(self.log, "w", encoding="utf-8") as log:
            inside = subprocess.Popen(
                ["unshare", "--mount", "--pid", "--net", "--fork", "--kill-child", "--",
                 "bash", os.path.join(HERE, "inside.sh"), root, *files],
                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env)
        slirp = None
        try:
            # slirp4netns joins the network namespace of the pid it is given: only once unshare
            # has made the new one, or it would take this machine's.
            wait_for_own_network(inside)
            ready, ready_write = os.pipe()
            slirp = subprocess.Popen(["slirp4netns", "--configure", "--mtu=65520",
                                      "--disable-host-loopback", f"--ready-fd={ready_write}",
                                      str(inside.pid), "tap0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(ready_write,))
            os.close(ready_write)
            # "1" once the namespace has its network; nothing (end of file) if slirp4netns failed.
            with os.fdopen(ready, "rb") as f:
                if f.read(1) != b"1":
                    raise RuntimeError("slirp4netns did not start")
            inside.stdin.write(b"go\n")
            inside.stdin.flush()
            done = wait_for(self.log, ("recipe done",), inside, 1500)
            self.times["recipe"] = time.monotonic() - began
            if done:
                self.report("the recipe runs as written", None)
                began = time.monotonic()
                work = os.path.join(self.folder, "checks")
                os.makedirs(work)
                checks.run_all(checks.Root(self.server, root, inside.pid, work), self.report)
                self.times["checks"] = time.monotonic() - began
            else:
                self.report("the recipe runs as written", "it failed: see its output")
        finally:
            inside.stdin.close()
            try:
                inside.wait(timeout=60)
            except subprocess.TimeoutExpired:
                inside.kill()
                inside.wait()
            if slirp:
                slirp.terminate()
                slirp.wait()


def wait_for_own_network(process, seconds=60):
    """Until process is in a network namespace other than this one's."""
    ours = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the namespace ended before it had a network of its own")
        try:
            if os.readlink(f"/proc/{process.pid}/ns/net") != ours:
                return
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise RuntimeError("the namespace did not get a network of its own")


def run_one(recipe, tarball):
    try:
        recipe.run(tarball)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        recipe.report("the recipe's root runs", f"{type(error).__name__}: {error}")


def describe_base(tarball, sources, made, folder):
    root = os.path.join(folder, "base")
    os.makedirs(root)
    subprocess.run(["tar", "-C", root, "-xf", tarball, "./var/lib/dpkg"], check=True)
    listed = base_root.packages(root)
    shutil.rmtree(root)
    priorities = collections.Counter(line.split()[2] for line in listed)
    print(f"base root: {os.path.relpath(tarball)} ({'made now' if made else 'cached'}), "
          f"mmdebstrap --variant={base_root.VARIANT} {base_root.SUITE} from:")
    for source in sources:
        print(f"  {source}")
    print(f"  {len(listed)} packages (dpkg-query -W), by priority: "
          + ", ".join(f"{count} {name}" for name, count in sorted(priorities.items())))
    present = [name for name in NOT_IN_BASE if any(line.split()[0] == name for line in listed)]
    if present:
        print(f"  the base root holds {', '.join(present)} already")
        return False
    print(f"  none of {', '.join(NOT_IN_BASE)}")
    return True


def print_recipe(server):
    print(f"== the {server} recipe, as run")
    for block in blocks.recipe(server):
        print(f"-- {block.name()}")
        print(block.text, end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--servers", default=",".join(blocks.SERVERS))
    parser.add_argument("--cache", default=os.path.join(blocks.REPO, "build-recipes"))
    parser.add_argument("--keep", action="store_true", help="keep the roots and their logs")
    args = parser.parse_args()
    servers = args.servers.split(",")
    began = time.monotonic()
    tarball, sources, made = base_root.base_tarball(args.cache)
    base_seconds = time.monotonic() - began
    folder = tempfile.mkdtemp(prefix="parcelgate-recipes-")
    try:
        base_ok = describe_base(tarball, sources, made, folder)
        for server in servers:
            print_recipe(server)
        recipes = [Recipe(server, os.path.join(folder, server)) for server in servers]
        threads = [threading.Thread(target=run_one, args=(r, tarball)) for r in recipes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return summary(recipes, base_ok, base_seconds, time.monotonic() - began)
    finally:
        if args.keep:
            print(f"roots and logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def summary(recipes, base_ok, base_seconds, total):
    passed = int(base_ok)
    failed = 1 - passed
    for recipe in recipes:
        for name, error in recipe.results:
            print(f"{'FAIL' if error else 'ok  '}  {recipe.server}: {name}"
                  + (f": {error}" if error else ""))
            passed, failed = (passed, failed + 1) if error else (passed + 1, failed)
        if not recipe.results or any(error for _, error in recipe.results):
            with open(recipe.log, encoding="utf-8", errors="replace") as f:
                tail = f.read().split("\n")[-60:]
            print(f"-- the last lines of the {recipe.server} recipe's output:")
            print("\n".join(tail))
        print(f"   {recipe.server}: " + ", ".join(f"{step} {seconds:.0f} s"
                                                  for step, seconds in recipe.times.items()))
    print(f"timings: base root {base_seconds:.0f} s, in all {total:.0f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
