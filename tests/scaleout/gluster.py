"""GlusterFS brought up from nothing in one folder: a glusterd whose state, run files and logs
are all in that folder, one volume with one brick there, and FUSE mounts of it. It runs inside
the namespaces that run.py makes (its own network, so its ports are its own, and its own mounts,
so that the paths that GlusterFS writes without asking, /var/lib/glusterd, /var/log/glusterfs
and /run/gluster, are folders of the test bound over the system's)."""

import os
import subprocess

from harness import PATH_ENV, wait_until

VOLUME = "parcelgate"
# Every client-side cache of the volume: with any of them on, a mount can answer from what it
# saw earlier instead of what another mount wrote since.
CACHES_OFF = ("quick-read", "stat-prefetch", "open-behind", "write-behind", "io-cache",
              "read-ahead", "readdir-ahead", "nl-cache")
# The kernel's caches of the FUSE mount: attributes, names and the missing names for no time at
# all, no page cache kept across opens, and every read and write sent to the client.
MOUNT_OPTIONS = ("--attribute-timeout=0", "--entry-timeout=0", "--negative-timeout=0",
                 "--fopen-keep-cache=off", "--direct-io-mode=enable")
# glusterd refuses 127.0.0.1 and "localhost" as a brick's host; any other loopback address is
# this machine as well.
BRICK_HOST = "127.0.0.2"
SYSTEM_FOLDERS = ("/var/lib/glusterd", "/var/log/glusterfs", "/run/gluster")


def run(argv, what):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env={"PATH": PATH_ENV}, timeout=120, check=False)
    if result.returncode != 0:
        raise AssertionError(f"{what} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result.stdout


class GlusterFS:
    def __init__(self, root):
        self.root = root
        self.state = os.path.join(root, "state")
        self.rundir = os.path.join(root, "run")
        self.logs = os.path.join(root, "log")
        self.brick = os.path.join(root, "brick")
        self.socket = os.path.join(self.rundir, "glusterd.socket")
        self.mounts = []  # (mount point, pid file)
        for folder in (self.state, self.rundir, self.logs, self.brick):
            os.makedirs(folder)

    def hide_system_folders(self):
        """Binds a folder of the test over each system folder that GlusterFS writes to on its own,
        in this mount namespace only."""
        for folder in SYSTEM_FOLDERS:
            own = os.path.join(self.root, "system" + folder.replace("/", "-"))
            os.makedirs(own)
            run(["mount", "--bind", own, folder], f"binding {own} over {folder}")

    def cli(self, *words):
        return run(["gluster", "--mode=script", f"--glusterd-sock={self.socket}",
                    f"--log-file={self.logs}/cli.log", *words], "gluster " + " ".join(words))

    def start(self):
        volfile = os.path.join(self.root, "glusterd.vol")
        with open(volfile, "w", encoding="utf-8") as f:
            f.write(f"""volume management
    type mgmt/glusterd
    option working-directory {self.state}
    option run-directory {self.rundir}
    option glusterd-sockfile {self.socket}
    option transport-type socket
    option transport.address-family inet
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
""")
        run(["glusterd", "-f", volfile, "-l", f"{self.logs}/glusterd.log",
             "-p", f"{self.rundir}/glusterd.pid"], "glusterd")
        if not wait_until(lambda: os.path.exists(self.socket), 30, 0.1):
            raise AssertionError(f"glusterd did not start; see {self.logs}/glusterd.log")
        wait_until(lambda: self.answers(), 30, 0.2)
        self.cli("volume", "create", VOLUME, f"{BRICK_HOST}:{self.brick}/b", "force")
        for cache in CACHES_OFF:
            self.cli("volume", "set", VOLUME, f"performance.{cache}", "off")
        self.cli("volume", "start", VOLUME)

    def answers(self):
        try:
            self.cli("peer", "status")
            return True
        except AssertionError:
            return False

    def mount(self, point):
        """A FUSE mount of the volume at point, made here."""
        os.makedirs(point, exist_ok=True)
        name = f"mount{len(self.mounts) + 1}"
        pid_file = os.path.join(self.rundir, f"{name}.pid")
        run(["glusterfs", f"--volfile-server={BRICK_HOST}", f"--volfile-id={VOLUME}",
             f"--log-file={self.logs}/{name}.log", f"--pid-file={pid_file}", *MOUNT_OPTIONS,
             point], f"mounting the volume at {point}")
        if not wait_until(lambda: os.path.ismount(point), 30, 0.1):
            raise AssertionError(f"the mount at {point} did not come up")
        self.mounts.append((point, pid_file))
        return point

    def client_pid(self, point):
        """The process of the FUSE client behind the mount at point."""
        pid_file = next(p for m, p in self.mounts if m == point)
        with open(pid_file, encoding="utf-8") as f:
            return int(f.read())

    def stop(self):
        """Unmounts every mount and stops the volume and glusterd; what is still running then
        ends with the namespace."""
        for point, _ in reversed(self.mounts):
            subprocess.run(["umount", "-l", point], env={"PATH": PATH_ENV}, check=False,
                           capture_output=True)
        self.mounts = []
        try:
            self.cli("volume", "stop", VOLUME)
        except AssertionError:
            pass
        pid_file = os.path.join(self.rundir, "glusterd.pid")
        if os.path.exists(pid_file):
            with open(pid_file, encoding="utf-8") as f:
                pid = int(f.read())
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
