#!/usr/bin/python3
"""Times many small requests through one FastCGI responder: the per-request cost of a resident
process, with no web server in front. The program is started in a site folder of its own with a
listening Unix socket as its standard input, as a process manager starts it; this client sends
--requests requests one after another over one kept connection (a form upload of --file-bytes
bytes, or a GET of the form page) and checks each answer. --wrap puts a command in front of the
program (valgrind --tool=callgrind, strace -c -f): the time then includes its cost. Prints the
requests per second, the microseconds per request and the CPU time of the program (with --wrap,
of the wrapper) per request."""
import argparse
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BEGIN, END, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
BOUNDARY = "bench"


def record(kind, content=b"", request=1):
    return struct.pack(">BBHHBx", 1, kind, request, len(content), 0) + content


def pairs(variables):
    out = b""
    for name, value in variables.items():
        for text in (name, value):
            size = len(text.encode())
            out += bytes([size]) if size < 128 else struct.pack(">I", size | 0x80000000)
        out += name.encode() + value.encode()
    return out


def request_bytes(method, body, settings):
    variables = {"REQUEST_METHOD": method, "GATEWAY_INTERFACE": "CGI/1.1",
                 "SERVER_PROTOCOL": "HTTP/1.1", "SCRIPT_NAME": "/upload.cgi", **settings}
    if body:
        variables["CONTENT_TYPE"] = f"multipart/form-data; boundary={BOUNDARY}"
        variables["CONTENT_LENGTH"] = str(len(body))
    out = record(BEGIN, struct.pack(">HB5x", 1, 1)) + record(PARAMS, pairs(variables))
    out += record(PARAMS)
    for at in range(0, len(body), 65535):
        out += record(STDIN, body[at:at + 65535])
    return out + record(STDIN)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        got = sock.recv(n - len(data))
        if not got:
            raise RuntimeError("the responder closed the connection")
        data += got
    return data


def answer(sock):
    """The STDOUT bytes of one request, up to its END_REQUEST."""
    out = b""
    while True:
        _, kind, _, length, padding = struct.unpack(">BBHHBx", read_exactly(sock, 8))
        content = read_exactly(sock, length + padding)[:length]
        if kind == STDOUT:
            out += content
        elif kind == END:
            return out


def form_body(size):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"filename\"; "
            f"filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode() + \
        os.urandom(size) + f"\r\n--{BOUNDARY}--\r\n".encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the built parcelgate executable")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--file-bytes", type=int, default=1024,
                        help="the uploaded file's size; 0 for a GET of the form page")
    parser.add_argument("--settings", default="[limits]\nMaxFileBytes = 10M\n",
                        help="the site's upload.ini")
    parser.add_argument("--wrap", default="", help="a command to start the program under")
    args = parser.parse_args()
    site = tempfile.mkdtemp(prefix="parcelgate-fastcgi-requests-")
    try:
        program = os.path.join(site, "upload.cgi")
        shutil.copy(args.program, program)
        os.makedirs(os.path.join(site, "tmp"))
        with open(os.path.join(site, "upload.ini"), "w") as f:
            f.write(args.settings)
        path = os.path.join(site, "responder.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        child = subprocess.Popen(shlex.split(args.wrap) + [program], stdin=listener,
                                 stdout=subprocess.DEVNULL, cwd=site, start_new_session=True,
                                 env={"PATH": "/usr/bin:/bin", "TMPDIR": os.path.join(site, "tmp")})
        listener.close()
        body = form_body(args.file_bytes) if args.file_bytes else b""
        request = request_bytes("POST" if body else "GET", body, {})
        want = b"Content-type: text/html"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(path)
            began = time.perf_counter()
            for n in range(args.requests):
                sock.sendall(request)
                if want not in answer(sock):
                    raise RuntimeError(f"request {n} was not answered with a page")
                if body and n % 1000 == 999:
                    for name in os.listdir(site):
                        if name.startswith("upload_") and name.endswith(".dat"):
                            os.unlink(os.path.join(site, name))
            seconds = time.perf_counter() - began
        # The whole group: a wrapper such as strace may not pass the signal on.
        os.killpg(child.pid, signal.SIGTERM)
        usage = os.wait4(child.pid, 0)[2]
        child.returncode = 0
        if os.listdir(os.path.join(site, "tmp")):
            raise RuntimeError("the requests left temporary files")
        cpu = usage.ru_utime + usage.ru_stime
        print(f"{args.requests} requests: {args.requests / seconds:.0f}/s, "
              f"{seconds / args.requests * 1e6:.1f} us each, of which the program's CPU time "
              f"{cpu / args.requests * 1e6:.1f} us")
    finally:
        shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
