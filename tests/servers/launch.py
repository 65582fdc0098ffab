#!/usr/bin/python3
"""Starts one web server configuration of servers.py with the program on a free loopback port,
for test drivers in other languages: prints one JSON line (url of the program, site, temporary
and uploads folders, server name), then serves until its standard input closes or it gets
SIGTERM or SIGINT, and stops the server.

Usage: launch.py --server NAME --root DIR [--program build/parcelgate] [--resumable]
                 [--folder DIR] [--expire DURATION] [--limit NAME=VALUE]..."""

import argparse
import json
import os
import signal
import sys
import threading

from servers import all_servers

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
COMPANION = os.path.join(HERE, "companion.py")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, choices=[n for n, _, _ in all_servers()])
    parser.add_argument("--root", required=True, help="a new folder for the site")
    parser.add_argument("--program", default=os.path.join(REPO, "build", "parcelgate"))
    parser.add_argument("--resumable", action="store_true", help="write a settings file that enables the mode")
    parser.add_argument("--folder", default="", help="the uploads folder of the mode")
    parser.add_argument("--expire", default="", help="the mode's ExpireAfter")
    parser.add_argument("--limit", action="append", default=[], metavar="NAME=VALUE",
                        help="a key of [limits] for the mode, such as MinFreeBytes=5M")
    return parser.parse_args()


def main():
    args = arguments()
    make = next(m for n, m, _ in all_servers() if n == args.server)
    server = make(args.root, os.path.abspath(args.program), COMPANION)
    if args.resumable:
        server.enable_resumable(args.folder, args.expire,
                                [limit.split("=", 1) for limit in args.limit])
    stopping = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.set())
    server.start()
    try:
        print(json.dumps({"name": server.name, "url": server.url("upload.cgi"), "site": server.site,
                          "tmp": server.tmpdir, "uploads": server.uploads}), flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), stopping.set()), daemon=True).start()
        stopping.wait()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
