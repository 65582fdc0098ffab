#!/usr/bin/python3
"""Runs the program under real web servers (Apache with mod_cgid and with mod_cgi, lighttpd,
nginx with fcgiwrap, and the program as a FastCGI responder under nginx, lighttpd's mod_fastcgi
and Apache's mod_proxy_fcgi), each started here on a free loopback port and stopped at the end,
each once more with a login that the server requires (login_cases.py), runs slow clients against
the responder that manages its own workers (pool_cases.py, "pool") and ends it with signals sent
directly. Prints one line per check and an 'N passed, N failed' line.

Usage: run_tests.py [--program build/parcelgate] [--only NAME[,NAME...]] [--keep]"""

import argparse
import os
import shutil
import sys
import tempfile

from example_cases import run_example_cases
from harness import Tally, fail
from http_cases import Fixtures, run_server_cases
from limits_cases import run_limit_cases
from login_cases import htpasswd_installed, require_login, run_login_cases
from pool_cases import run_pool_cases
from servers import ApacheFastCgi, NginxFastCgiRecipe, all_servers
from signal_cases import run_signal_cases

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPANION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "companion.py")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(REPO, "build", "parcelgate"))
    parser.add_argument("--only", default="", help="comma-separated server names, 'pool', 'direct' or 'examples'")
    parser.add_argument("--keep", action="store_true", help="keep the test folders")
    return parser.parse_args()


def run_server(tally, name, make, kind, root, program, fixtures):
    """The server's cases, then the login cases under a second server of the same kind."""
    if not kind.installed():
        tally.run(f"{name}: installed", fail, f"{kind.binary} is not installed")
        return
    serve(tally, make(os.path.join(root, name), program, COMPANION), fixtures,
          run_server_cases, run_limit_cases)
    if not htpasswd_installed():
        tally.run(f"{name} with a login: installed", fail, "htpasswd is not installed")
        return
    serve(tally, require_login(make(os.path.join(root, f"{name}-login"), program, COMPANION)),
          fixtures, run_login_cases)


def serve(tally, server, fixtures, *runs):
    """Starts the server, calls each run(tally, server, fixtures) and stops it."""
    try:
        server.start()
    except AssertionError as error:
        tally.run(f"{server.name}: starts", fail, str(error))
        return
    try:
        for run in runs:
            run(tally, server, fixtures)
    finally:
        server.stop()


def run_pool(tally, root, program):
    """Slow clients under the Debian 12 nginx FastCGI recipe as it stands (one address past its
    limit_conn, so that one client is refused and retries) and under Apache's mod_proxy_fcgi,
    which streams every body, with the responder managing up to 16 workers."""
    recipe = NginxFastCgiRecipe(os.path.join(root, "nginx"), program, COMPANION)
    recipe.enable_resumable()
    serve(tally, recipe, None, lambda t, s, _: run_pool_cases(t, s, 5))
    apache = ApacheFastCgi(os.path.join(root, "apache"), program, COMPANION,
                           {"PARCELGATE_RESPONDERS": "16"})
    apache.enable_resumable()
    serve(tally, apache, None, lambda t, s, _: run_pool_cases(t, s, 4, slow_forms=4))


def main():
    args = arguments()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"no program at {program}: build it first")
    only = set(filter(None, args.only.split(",")))
    root = tempfile.mkdtemp(prefix="parcelgate-servers-")
    os.chmod(root, 0o755)
    tally = Tally()
    fixtures = Fixtures(os.path.join(root, "files"))
    for name, make, kind in all_servers():
        if not only or name in only:
            run_server(tally, name, make, kind, root, program, fixtures)
    if not only or "pool" in only:
        run_pool(tally, os.path.join(root, "pool"), program)
    if not only or "direct" in only:
        run_signal_cases(tally, os.path.join(root, "direct"), program)
    if not only or "examples" in only:
        run_example_cases(tally, os.path.join(root, "examples"))
    if tally.failed or args.keep:
        print(f"test folders kept in {root}")
    else:
        shutil.rmtree(root)
    print(tally.summary())
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
