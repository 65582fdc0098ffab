#!/usr/bin/env python3
"""Writes a multipart/form-data request body as a browser sends it: a small text field, then one
file part of a given size. The file's bytes are either random or a stress pattern dense in CR LF,
runs of '-' and prefixes of the delimiter, which a scanner for the delimiter finds hardest.

Prints one JSON line: content type, body length, SHA-256 of the body and of the file's bytes."""
import argparse
import hashlib
import json
import random

BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
DELIMITER = b"--" + BOUNDARY.encode()
BLOCK = 4 * 1024 * 1024


def random_block(rng):
    return rng.randbytes(BLOCK)


def stress_block(rng):
    """Pieces that each look like the start of a delimiter and never complete it."""
    pieces = [b"\r\n", b"\r", b"\n", b"-", b"--", b"----", b"-" * 40, b"\r\n--", b"\r\n\r\n"]
    pieces += [b"\r\n" + DELIMITER[:n] for n in range(1, len(DELIMITER))]
    pieces += [DELIMITER[:n] for n in range(1, len(DELIMITER))]
    out = bytearray()
    while len(out) < BLOCK:
        if rng.random() < 0.1:
            out += rng.randbytes(rng.randint(1, 16))
        else:
            out += rng.choice(pieces)
    return bytes(out[:BLOCK])


def file_block(pattern, seed):
    rng = random.Random(seed)
    block = bytearray(random_block(rng) if pattern == "random" else stress_block(rng))
    # The file repeats the block, so neither the block nor a seam between two copies may hold
    # the delimiter: the last byte of each chance completion becomes NUL, which the delimiter
    # lacks, so no new completion can form.
    while True:
        at = (block + block[: len(DELIMITER) - 1]).find(DELIMITER)
        if at < 0:
            return bytes(block)
        block[(at + len(DELIMITER) - 1) % len(block)] = 0


def write_body(out, size, pattern, seed):
    head = (
        f"--{BOUNDARY}\r\n"
        'Content-Disposition: form-data; name="note"\r\n\r\n'
        "bench upload\r\n"
        f"--{BOUNDARY}\r\n"
        'Content-Disposition: form-data; name="file"; filename="C:\\data\\sample.bin"\r\n'
        "Content-Type: application/octet-stream\r\n\r\n"
    ).encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    block = file_block(pattern, seed)
    body_hash, file_hash = hashlib.sha256(), hashlib.sha256()
    length = 0

    def emit(data, in_file):
        nonlocal length
        out.write(data)
        body_hash.update(data)
        if in_file:
            file_hash.update(data)
        length += len(data)

    emit(head, False)
    left = size
    while left > 0:
        chunk = block[: min(left, len(block))]
        emit(chunk, True)
        left -= len(chunk)
    emit(tail, False)
    return {
        "content_type": f"multipart/form-data; boundary={BOUNDARY}",
        "length": length,
        "file_size": size,
        "body_sha256": body_hash.hexdigest(),
        "file_sha256": file_hash.hexdigest(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output")
    parser.add_argument("size", type=int, help="bytes in the file part")
    parser.add_argument("--pattern", choices=["random", "stress"], default="random")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    with open(args.output, "wb") as out:
        meta = write_body(out, args.size, args.pattern, args.seed)
    print(json.dumps(meta))


if __name__ == "__main__":
    main()
