#!/usr/bin/python3
"""Test companion, installed as upload.vbs next to the program: answers with the query string as
it arrived, the decoded file name and key, and the size of the kept copy upload_<key>.dat
(-1 when there is none)."""

import os
import re
import sys
from urllib.parse import unquote_to_bytes


def main():
    query = os.environb.get(b"QUERY_STRING", b"")
    params = {}
    for pair in query.split(b"&"):
        name, _, value = pair.partition(b"=")
        params.setdefault(name, unquote_to_bytes(value))
    key = params.get(b"key", b"")
    out = sys.stdout.buffer
    if not re.fullmatch(rb"[0-9]{6}", key):
        out.write(b"Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nbad key\n")
        return
    here = os.path.dirname(os.path.abspath(__file__))
    base = os.path.splitext(os.path.basename(__file__))[0]
    kept = os.path.join(here, f"{base}_{key.decode()}.dat")
    size = os.path.getsize(kept) if os.path.isfile(kept) else -1
    out.write(b"Content-Type: application/octet-stream\r\n\r\n")
    out.write(b"query=" + query + b"\nfile=" + params.get(b"file", b"") + b"\nkey=" + key +
              b"\nsize=" + str(size).encode() + b"\n")


main()
