"""GlusterFS brought up from nothing in one folder by the blocks of docs/scale-out.md
(recipe.py says what stands in for the machines they name): a glusterd whose state, run files and
logs are all in that folder, the doc's volume of three bricks there (replica 3), and its FUSE
mounts from the doc's /etc/fstab line. It runs inside the namespaces that run.py makes (its own
network, so its ports are its own, and its own mounts, so that the paths that GlusterFS writes
without asking, /var/lib/glusterd, /var/log/glusterfs and /run/gluster, and the files that the
doc's blocks change, /etc/hosts and /etc/fstab, are files of the test bound over the system's)."""

import os
import shlex
import subprocess
from xml.etree import ElementTree

import recipe
from harness import PATH_ENV, wait_until

VOLUME = "uploads"  # the doc's
SYSTEM_FOLDERS = ("/var/lib/glusterd", "/var/log/glusterfs", "/run/gluster")
# Files that the doc's blocks or mount.glusterfs change (the last only when it exists).
SYSTEM_FILES = ("/etc/hosts", "/etc/fstab", "/etc/updatedb.conf")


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
        self.bricks = os.path.join(root, "bricks")
        self.socket = os.path.join(self.rundir, "glusterd.socket")
        self.bin = os.path.join(root, "bin")
        self.path = f"{self.bin}:{PATH_ENV}"
        self.mounts = []
        for folder in (self.state, self.rundir, self.logs, self.bricks):
            os.makedirs(folder)

    def hide_system_folders(self):
        """Binds a folder of the test over each system folder that GlusterFS writes to on its own,
        and a file of the test over each system file that the doc's blocks change, in this mount
        namespace only."""
        for folder in SYSTEM_FOLDERS:
            own = os.path.join(self.root, "system" + folder.replace("/", "-"))
            os.makedirs(own)
            run(["mount", "--bind", own, folder], f"binding {own} over {folder}")
        for path in SYSTEM_FILES:
            if not os.path.exists(path):
                continue
            own = os.path.join(self.root, "system" + path.replace("/", "-"))
            # mount.glusterfs rewrites updatedb.conf unless it names glusterfs already.
            text = {"/etc/hosts": recipe.hosts_file(),
                    "/etc/updatedb.conf": 'PRUNEFS="fuse.glusterfs"\n'}.get(path, "")
            with open(own, "w", encoding="utf-8") as f:
                f.write(text)
            run(["mount", "--bind", own, path], f"binding {own} over {path}")

    def cli(self, *words):
        return run(["gluster", "--mode=script", f"--glusterd-sock={self.socket}",
                    f"--log-file={self.logs}/cli.log", *words], "gluster " + " ".join(words))

    def start(self):
        """The doc's storage blocks (one per storage server, each starting the one glusterd) and
        its volume block."""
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
        glusterd = shlex.join(["glusterd", "-f", volfile, "-l", f"{self.logs}/glusterd.log",
                               "-p", f"{self.rundir}/glusterd.pid"])
        recipe.stand_ins(self.bin, f"[ -S {shlex.quote(self.socket)} ] || {glusterd}",
                         self.socket, f"{self.logs}/cli.log")
        for server in recipe.SERVERS:
            recipe.run_storage(server, self.bricks, self.path)
            if not wait_until(lambda: os.path.exists(self.socket), 30, 0.1):
                raise AssertionError(f"glusterd did not start; see {self.logs}/glusterd.log")
            wait_until(lambda: self.answers(), 30, 0.2)
        recipe.run_volume(self.bricks, self.path)

    def brick_folders(self):
        """The folder of each brick, in the volume's order."""
        return [os.path.join(self.bricks, server, "brick") for server in recipe.SERVERS]

    def brick_pids(self):
        """The process of each brick that runs, by its folder (gluster volume status)."""
        status = ElementTree.fromstring(self.cli("volume", "status", VOLUME, "--xml"))
        return {node.findtext("path"): int(node.findtext("pid"))
                for node in status.iter("node")
                if node.findtext("path") in self.brick_folders() and node.findtext("status") == "1"}

    def answers(self):
        try:
            self.cli("peer", "status")
            return True
        except AssertionError:
            return False

    def mount(self, point):
        """The doc's web block for a node whose /srv/upload is point: its fstab line and mount."""
        recipe.run_web(point, self.path)
        if not wait_until(lambda: os.path.ismount(point), 30, 0.1):
            raise AssertionError(f"the mount at {point} did not come up")
        self.mounts.append(point)
        return point

    def client_pid(self, point):
        """The process of the FUSE client behind the mount at point."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(words[0]) == b"glusterfs" and point.encode() in words:
                return int(pid)
        raise AssertionError(f"no client process for the mount at {point}")

    def stop(self):
        """Unmounts every mount and stops the volume and glusterd; what is still running then
        ends with the namespace."""
        for point in reversed(self.mounts):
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
