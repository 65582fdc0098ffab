"""The recipe blocks of the docs: fenced blocks whose info string is `sh debian`, optionally
followed by the servers the block belongs to (`sh debian nginx`). A block without servers
belongs to every server's recipe. A server's recipe is its blocks in the order of the file.
The recipes stage (run_recipes.py) runs them; tests/docs/run_blocks.py only checks that the
stage knows each one.
"""

import os
import re

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS = ("apache", "nginx", "lighttpd", "nginx-fastcgi", "apache-fastcgi", "lighttpd-fastcgi")
RECIPE_FILES = (os.path.join(REPO, "docs", "deploy.md"),)

FENCE = re.compile(r"^```\s*sh\s+debian\b(.*)$")
FENCE_LINE = re.compile(r"^(\s*)```(.*)$")
END_LINE = re.compile(r"^\s*```\s*$")


class Block:
    """A fenced block of a Markdown file: the line of its fence (1-based), its info string, its
    text and, for a recipe block, the servers it belongs to."""

    def __init__(self, path, line, info, text):
        self.path = path
        self.line = line
        self.info = info
        self.text = text
        match = FENCE.match("```" + info)
        self.servers = (tuple(match.group(1).split()) or SERVERS) if match else ()

    def name(self):
        return f"{os.path.relpath(self.path, REPO)}:{self.line}"


def fenced_blocks(path):
    """Every fenced block of one Markdown file, the indentation of list items removed."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        match = FENCE_LINE.match(lines[i])
        i += 1
        if not match:
            continue
        indent, info = match.group(1), match.group(2).strip()
        start, body = i, []
        while i < len(lines) and not END_LINE.match(lines[i]):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        found.append(Block(path, start, info, "\n".join(body) + "\n"))
        i += 1
    return found


def is_recipe_fence(info):
    """Whether a fence's info string (after the backticks) marks a recipe block."""
    return FENCE.match("```" + info) is not None


def recipe_blocks(path):
    """The recipe blocks of one Markdown file. A block naming a server outside SERVERS keeps
    the name, so that the docs check can refuse it."""
    return [block for block in fenced_blocks(path) if is_recipe_fence(block.info)]


def recipe(server):
    """The blocks that make one server's recipe, in order."""
    return [block for path in RECIPE_FILES for block in recipe_blocks(path)
            if server in block.servers]


def known(path, line):
    """Whether the recipes stage runs the block whose fence is at path:line, and in
    which servers' roots; an empty tuple when it does not."""
    if os.path.realpath(path) not in RECIPE_FILES:
        return ()
    for block in recipe_blocks(path):
        if block.line == line:
            return tuple(s for s in block.servers if s in SERVERS) \
                if set(block.servers) <= set(SERVERS) else ()
    return ()
