"""WSGI applications that stream large bodies, counting what they produced in a marker file."""

import hashlib
import json
import os

BLOCK = 64 * 1024


def block(i):
    # Every block differs, so a lost, repeated or reordered block changes the hash.
    return i.to_bytes(8, "little") * (BLOCK // 8)


def _param(environ, key, default=""):
    for part in environ.get("QUERY_STRING", "").split("&"):
        k, _, v = part.partition("=")
        if k == key:
            return v
    return default


class Blocks:
    """`n` blocks, produced one per item asked for; the count of items produced so far is kept in
    `marker`, and `marker`.closed appears when close() is called."""

    def __init__(self, n, marker):
        self.n, self.i, self.marker = n, 0, marker
        self.fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_TRUNC) if marker else -1

    def __iter__(self):
        return self

    def __next__(self):
        if self.i == self.n:
            raise StopIteration
        b = block(self.i)
        self.i += 1
        if self.fd >= 0:
            os.pwrite(self.fd, b"%20d" % self.i, 0)
        return b

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            open(self.marker + ".closed", "w").close()


def application(environ, start_response):
    if environ["PATH_INFO"] == "/upload":
        # Reads the body in 64 KiB pieces and answers with its size and hash.
        h, size, stream = hashlib.sha256(), 0, environ["wsgi.input"]
        while piece := stream.read(BLOCK):
            h.update(piece)
            size += len(piece)
        start_response("200 OK", [("Content-Type", "application/json")])
        return [json.dumps({"size": size, "sha256": h.hexdigest()}).encode()]
    if environ["PATH_INFO"] == "/refuse":
        # Answers without reading the body at all.
        start_response("413 Request Entity Too Large", [("Content-Type", "text/plain")])
        return [b"too large"]
    n = int(_param(environ, "n", "0"))
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    return Blocks(n, _param(environ, "marker"))
