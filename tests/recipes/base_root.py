"""The Debian 12 base root of the recipes: made once with mmdebstrap from the machine's own
package sources and kept as a tarball in the cache folder (build-recipes/ of the clone), named
after what it was made from, so that a change of sources makes a new one.
"""

import glob
import hashlib
import os
import re
import subprocess

SUITE = "bookworm"
# Debian's base system, as debootstrap makes it: the packages of priority required and
# important, with what they depend on.
VARIANT = "important"


def _one_line_entries(text):
    for line in text.split("\n"):
        words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()  # options: [arch=...]
        if len(words) >= 4 and words[0] == "deb":
            yield words[1], words[2], words[3:]


def _deb822_entries(text):
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.split("\n"):
            if line and not line.startswith(("#", " ", "\t")) and ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
        if "deb" not in fields.get("types", []) or fields.get("enabled") == ["no"]:
            continue
        for uri in fields.get("uris", []):
            for suite in fields.get("suites", []):
                yield uri, suite, fields.get("components", [])


def debian_sources():
    """The machine's apt sources of Debian 12 as one-line entries ("deb URI SUITE COMPONENT...").
    apt reads sources.list and the *.list and *.sources files of sources.list.d; so does this."""
    entries = []
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in files + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        parse = _deb822_entries if path.endswith(".sources") else _one_line_entries
        for uri, suite, components in parse(text):
            if suite.split("-")[0] == SUITE and components:
                entry = f"deb {uri} {suite} {' '.join(components)}"
                if entry not in entries:
                    entries.append(entry)
    if not entries:
        raise RuntimeError(f"no apt source of Debian {SUITE} in /etc/apt/sources.list*")
    return entries


def base_tarball(cache):
    """The base root's tarball in the cache folder, made when missing."""
    sources = debian_sources()
    digest = hashlib.sha1("\n".join([VARIANT] + sources).encode()).hexdigest()[:12]
    tarball = os.path.join(cache, f"{SUITE}-{VARIANT}-{digest}.tar")
    if os.path.exists(tarball):
        return tarball, sources, False
    os.makedirs(cache, exist_ok=True)
    partial = tarball + ".partial"
    subprocess.run(["mmdebstrap", "--mode=root", "--format=tar", f"--variant={VARIANT}", "--quiet", SUITE,
                    partial] + sources, check=True, stdin=subprocess.DEVNULL)
    os.rename(partial, tarball)
    return tarball, sources, True


def packages(root):
    """The root's installed packages as "name version" lines."""
    listed = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                             "-f=${Package} ${Version} ${Priority}\n"],
                            stdout=subprocess.PIPE, check=True, text=True).stdout
    return sorted(listed.split("\n")[:-1])
