"""The recipe blocks of the docs: fenced blocks whose info string is `sh debian`, optionally
followed by the servers the block belongs to (`sh debian nginx`). A block without servers
belongs to every server's recipe. A server's recipe is its blocks in the order of the file.
The recipes stage (run_recipes.py) runs them; tests/docs/run_blocks.py only checks that the
stage knows each one.
"""

import os
import re

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS = ("apache", "nginx", "lighttpd", "nginx-fastcgi")
RECIPE_FILES = (os.path.join(REPO, "docs", "deploy.md"),)

FENCE = re.compile(r"^```\s*sh\s+debian\b(.*)$")
END = re.compile(r"^```\s*$")


class RecipeBlock:
    def __init__(self, path, line, servers, text):
        self.path = path
        self.line = line
        self.servers = servers
        self.text = text

    def name(self):
        return f"{os.path.relpath(self.path, REPO)}:{self.line}"


def is_recipe_fence(info):
    """Whether a fence's info string (after the backticks) marks a recipe block."""
    return FENCE.match("```" + info) is not None


def recipe_blocks(path):
    """The recipe blocks of one Markdown file. A block naming a server outside SERVERS keeps
    the name, so that the docs check can refuse it."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        i += 1
        if not match:
            continue
        start, body = i, []
        while i < len(lines) and not END.match(lines[i]):
            body.append(lines[i])
            i += 1
        servers = tuple(match.group(1).split()) or SERVERS
        found.append(RecipeBlock(path, start, servers, "\n".join(body) + "\n"))
        i += 1
    return found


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
