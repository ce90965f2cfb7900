"""WSGI applications that stream large bodies, counting what they produced in a marker file."""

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
    n = int(_param(environ, "n", "0"))
    start_response("200 OK", [("Content-Type", "application/octet-stream")])
    return Blocks(n, _param(environ, "marker"))
