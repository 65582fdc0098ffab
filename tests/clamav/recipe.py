"""What docs/deploy.md's ClamAV section recommends, read from its blocks, so that the stage runs
exactly what the page says: the [check] settings, the lines for clamd.conf and the refusal page
that a visitor gets."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "recipes"))
import blocks  # noqa: E402

DOC = os.path.join(REPO, "docs", "deploy.md")
SECTION = "## Scanning uploads for viruses with ClamAV"
COMMAND = re.compile(r"^Command = (/usr/bin/clamdscan)( .*)$", re.M)


def section_blocks():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION + "\n")
    end = text.find("\n## ", start + len(SECTION))
    first, last = text.count("\n", 0, start) + 1, text.count("\n", 0, end) + 1
    return [b for b in blocks.fenced_blocks(DOC) if first < b.line < last]


def block_of(info, opening):
    found = [b for b in section_blocks() if b.info == info and b.text.startswith(opening)]
    if len(found) != 1:
        raise AssertionError(f"{DOC}: {len(found)} {info} blocks starting {opening!r} in {SECTION}")
    return found[0].text


def settings(clamd_conf):
    """The section's [check] block, its clamdscan told to read clamd_conf instead of Debian's
    /etc/clamav/clamd.conf."""
    text = block_of("ini", "[check]\n")
    if not COMMAND.search(text):
        raise AssertionError(f"no clamdscan Command in the [check] block: {text!r}")
    return COMMAND.sub(lambda m: f"Command = {m[1]} --config-file={clamd_conf}{m[2]}", text)


def clamd_lines():
    """The lines that the section puts in clamd.conf, comments left out."""
    text = block_of("text", "# /etc/clamav/clamd.conf")
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def refusal():
    """The refusal as the section shows it: its status line and content type, and its page with
    the CR LF line ends that the program writes."""
    head, _, page = block_of("text", "Status: 403").partition("\n\n")
    status, content_type = (line.split(": ", 1)[1] for line in head.splitlines())
    return status, content_type, page.replace("\n", "\r\n").encode()
