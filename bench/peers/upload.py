#!/usr/bin/python3
"""Keeps the uploaded file under a fresh name next to this script and answers with a small
page."""
import os
import random
import sys

import multipart

HERE = os.path.dirname(os.path.abspath(__file__))


def claim_name():
    for _ in range(1000):
        target = os.path.join(HERE, "upload_%06d.dat" % random.randint(100000, 999999))
        try:
            os.close(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return target
        except FileExistsError:
            continue
    raise SystemExit("no free name")


def keep(upload):
    target = claim_name()
    if upload.in_memory:
        upload.file_object.seek(0)
        with open(target, "wb") as out:
            out.write(upload.file_object.read())
    else:
        upload.file_object.close()
        os.replace(upload.actual_file_name, target)


FORM = (
    "Content-type: text/html\r\n\r\n<html><body><form method=\"post\" "
    'enctype="multipart/form-data"><input type="file" name="file"><input type="submit">'
    "</form></body></html>\r\n"
)


def main():
    if os.environ.get("REQUEST_METHOD") == "GET":
        sys.stdout.write(FORM)
        return
    files = []
    headers = {
        "Content-Type": os.environ["CONTENT_TYPE"],
        "Content-Length": os.environ["CONTENT_LENGTH"],
    }
    config = {"UPLOAD_DIR": os.environ.get("TMPDIR", "/tmp"), "UPLOAD_DELETE_TMP": False}
    parser = multipart.create_form_parser(headers, lambda field: None, files.append, config=config)
    left = int(headers["Content-Length"])
    stdin = sys.stdin.buffer
    while left > 0:
        chunk = stdin.read(min(left, 1 << 20))
        if not chunk:
            break
        parser.write(chunk)
        left -= len(chunk)
    parser.finalize()
    keep(files[0])
    sys.stdout.write("Content-type: text/html\r\n\r\n<html><body>Thank you</body></html>\r\n")


if __name__ == "__main__":
    main()
