#!/usr/bin/python3
"""Starts one web server configuration of servers.py with the program on a free loopback port,
for test drivers in other languages: prints one JSON line (url of the program, site, temporary
and uploads folders, server name), then serves until its standard input closes or it gets
SIGTERM or SIGINT, and stops the server.

With --front the program is reached through the nginx front proxy of docs/resumable.md, and
url is the program's URL there (/api/tus, which --resumable sets as PublicUrl).

Usage: launch.py --server NAME --root DIR [--program build/parcelgate] [--resumable]
                 [--folder DIR] [--expire DURATION] [--limit NAME=VALUE]...
                 [--setting NAME=VALUE]... [--front]"""

import argparse
import json
import os
import signal
import sys
import threading

from servers import FrontProxy, all_servers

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
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a further key of [resumable], such as AllowedOrigins=*")
    parser.add_argument("--front", action="store_true",
                        help="reach the program through an nginx front proxy under /api/tus")
    return parser.parse_args()


def main():
    args = arguments()
    make = next(m for n, m, _ in all_servers() if n == args.server)
    server = make(args.root, os.path.abspath(args.program), COMPANION)
    keys = [setting.split("=", 1) for setting in args.setting]
    if args.front:
        keys.append(("PublicUrl", FrontProxy.PUBLIC_PATH))
    if args.resumable:
        server.enable_resumable(args.folder, args.expire,
                                [limit.split("=", 1) for limit in args.limit], keys)
    stopping = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopping.set())
    server.start()
    front = FrontProxy(os.path.join(args.root, "front"), server.url()) if args.front else None
    try:
        name, url = server.name, server.url("upload.cgi")
        if front:
            front.start()
            name, url = f"{server.name} behind {front.name}", front.url(FrontProxy.PUBLIC_PATH[1:])
        print(json.dumps({"name": name, "url": url, "site": server.site,
                          "tmp": server.tmpdir, "uploads": server.uploads}), flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), stopping.set()), daemon=True).start()
        stopping.wait()
    finally:
        if front:
            front.stop()
        server.stop()


if __name__ == "__main__":
    main()
