"""scripts/lib/packages.sh against a real apt-get whose locks another process holds: apt-get is
pointed (APT_CONFIG) at a state of its own in a temporary folder, with no package sources, so
that nothing of the machine's apt changes and the package asked for cannot be found. What
matters is how ensure_packages meets the lock: it waits, says so once, and goes on when the
lock is let go; held past APT_LOCK_WAIT, it gives up and says why.

Usage: packages_test.py"""

import fcntl
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "servers"))
from harness import Tally, expect_equal, fail  # noqa: E402

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
MISSING = "parcelgate-no-such-package"


def apt_state(folder):
    """An apt configuration whose lists, cache, dpkg status and sources all lie in folder."""
    for sub in ("lists/partial", "cache/archives/partial", "dpkg", "parts"):
        os.makedirs(os.path.join(folder, sub))
    for name in ("dpkg/status", "sources.list"):
        open(os.path.join(folder, name), "w", encoding="utf-8").close()
    config = os.path.join(folder, "apt.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(f'Dir::State::Lists "{folder}/lists";\nDir::State::status "{folder}/dpkg/status";\n'
                f'Dir::Cache "{folder}/cache";\nDir::Etc::sourcelist "{folder}/sources.list";\n'
                f'Dir::Etc::sourceparts "{folder}/parts";\n')
    return config


def ensure(config, wait):
    """ensure_packages of a package that no source has, started in the background."""
    env = dict(os.environ, APT_CONFIG=config, APT_LOCK_WAIT=str(wait))
    return subprocess.Popen(
        ["bash", "-c", f'source {REPO}/scripts/lib/packages.sh && ensure_packages {MISSING}'],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)


def hold(path):
    handle = os.open(path, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(handle, fcntl.LOCK_EX)
    return handle


def waits_and_goes_on(lock):
    def case():
        with tempfile.TemporaryDirectory(prefix="parcelgate-apt-") as folder:
            config = apt_state(folder)
            handle = hold(os.path.join(folder, lock))
            run = ensure(config, 120)
            first = [run.stdout.readline(), run.stdout.readline()]
            os.close(handle)
            output = "".join(first) + run.stdout.read()
            run.wait(timeout=60)
            expect_equal("the first lines", [line.rstrip("\n").split(":")[0] for line in first],
                         [f"Installing {MISSING}...", "Waiting for another apt or dpkg to finish "
                          "(up to 120 s)"])
            if f"Could not get lock {folder}/{lock}. It is held by process {os.getpid()}" \
                    not in first[1]:
                fail(f"the waiting line does not name the lock and its holder: {first[1]!r}")
            if f"Unable to locate package {MISSING}" not in output or "Gave up" in output:
                fail(f"it did not go on past the lock: {output!r}")
            expect_equal("exit status", run.returncode, 1)
    return case


def gives_up():
    with tempfile.TemporaryDirectory(prefix="parcelgate-apt-") as folder:
        config = apt_state(folder)
        handle = hold(os.path.join(folder, "lists/lock"))
        began = time.monotonic()
        run = ensure(config, 4)
        output, _ = run.communicate(timeout=60)
        seconds = time.monotonic() - began
        os.close(handle)
        expect_equal("exit status", run.returncode, 1)
        if not output.rstrip().endswith("Gave up waiting for apt's lock after 4 s."):
            fail(f"no closing line: {output!r}")
        if output.count("Waiting for another apt") != 1 or f"Could not get lock {folder}" not in output:
            fail(f"the lock is not named once: {output!r}")
        if seconds > 30:
            fail(f"it waited {seconds:.0f} s against a bound of 4 s")


def main():
    tally = Tally()
    tally.run("apt's lists lock held (apt-get update): waits, says so once, goes on when let go",
              waits_and_goes_on("lists/lock"))
    tally.run("dpkg's frontend lock held (apt-get install): the same",
              waits_and_goes_on("dpkg/lock-frontend"))
    tally.run("a lock held past APT_LOCK_WAIT: gives up, the lock named", gives_up)
    print(tally.summary())
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
