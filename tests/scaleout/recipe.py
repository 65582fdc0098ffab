"""The setup of docs/scale-out.md as the bed runs it: the fenced blocks whose info string is
`sh scale-out ROLE` (storage, volume, web), each run with bash -e -o pipefail as written, on one
machine, inside the bed's namespaces. What stands in for the three storage servers and the two web
nodes is stated here, and it is all that changes:

- host names: server1, server2 and server3 are 127.0.0.2, 127.0.0.3 and 127.0.0.4 (a hosts file
  of the bed bound over /etc/hosts), all served by the one glusterd, which takes any loopback
  address for its own; web1 and web2 are 127.0.0.1;
- paths: /bricks/uploads of serverN is the bed's bricks/serverN, and /srv/upload of each web
  node is that node's mount point in the bed; /etc/fstab is a file of the bed bound over it;
- commands: apt-get checks that the packages it is asked for are installed (the stage installs
  them); systemctl starts glusterd with the bed's own volume file (its state, run files and
  socket in the bed's folder) and takes daemon-reload; gluster is the real one given the bed's
  socket and log file, and a volume create gets `force`, the three bricks being folders of this
  machine's root file system.
"""

import os
import re
import shlex
import subprocess
import sys

from harness import PATH_ENV

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "recipes"))
from blocks import fenced_blocks  # noqa: E402
DOC = os.path.join(REPO, "docs", "scale-out.md")
FENCE = re.compile(r"^```\s*sh\s+scale-out\s+(\w+)\s*$")
ROLES = ("storage", "volume", "web")
SERVERS = {"server1": "127.0.0.2", "server2": "127.0.0.3", "server3": "127.0.0.4"}
WEB_NODES = ("web1", "web2")


def blocks(role):
    """The text of each block of role, in the order of the doc."""
    return [block.text for block in fenced_blocks(DOC)
            if (match := FENCE.match("```" + block.info)) and match.group(1) == role]


def known(info):
    """Whether the stage runs a block of that fence's info string."""
    match = FENCE.match("```" + info)
    return bool(match) and match.group(1) in ROLES


def hosts_file():
    lines = ["127.0.0.1 localhost " + " ".join(WEB_NODES)]
    lines += [f"{address} {name}" for name, address in SERVERS.items()]
    return "\n".join(lines) + "\n"


def write_script(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def stand_ins(folder, glusterd_command, socket, log):
    """apt-get, systemctl and gluster as the bed's blocks meet them, in folder."""
    os.makedirs(folder)
    write_script(os.path.join(folder, "apt-get"), """set -eu
[ "$1" = install ] || { echo "apt-get stand-in: only install" >&2; exit 1; }
shift
for p; do
  case $p in -*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "apt-get stand-in: $p is not installed" >&2; exit 1; }
done
""")
    write_script(os.path.join(folder, "systemctl"), f"""set -eu
case "$*" in
  "daemon-reload") ;;
  "enable --now glusterd") {glusterd_command} ;;
  *) echo "systemctl stand-in: not '$*'" >&2; exit 1 ;;
esac
""")
    gluster = shlex.join(["gluster", f"--glusterd-sock={socket}", f"--log-file={log}"])
    write_script(os.path.join(folder, "gluster"), f"""set -eu
PATH={PATH_ENV}
case "$*" in
  "volume create "*) exec {gluster} --mode=script "$@" force ;;
  *) exec {gluster} --mode=script "$@" ;;
esac
""")


def run(text, replacements, env_path, what):
    for old, new in replacements:
        text = text.replace(old, new)
    result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env={"PATH": env_path}, timeout=300, check=False)
    if result.returncode != 0:
        raise AssertionError(f"the {what} block failed ({result.returncode}):\n{text}\n"
                             f"{result.stdout}{result.stderr}")
    return text


def storage_paths(bricks):
    """serverN:/bricks/uploads and /bricks/uploads of serverN, in the bed."""
    return {name: os.path.join(bricks, name) for name in SERVERS}


def run_storage(server, bricks, env_path):
    return run("\n".join(blocks("storage")),
               [("/bricks/uploads", storage_paths(bricks)[server])], env_path, f"storage ({server})")


def run_volume(bricks, env_path):
    return run("\n".join(blocks("volume")),
               [(f"{name}:/bricks/uploads", f"{name}:{path}")
                for name, path in storage_paths(bricks).items()], env_path, "volume")


def run_web(mount_point, env_path):
    return run("\n".join(blocks("web")), [("/srv/upload", mount_point)], env_path, "web")
