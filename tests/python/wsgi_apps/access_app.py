"""Responses of every body shape, for the access records (ACCESS_FILE names the file served)."""

import os
import time


def file_blocks(path):
    with open(path, "rb") as f:
        while block := f.read(65536):
            yield block


def ticks():
    # Server-sent events until the client goes: the server then closes the generator.
    for _ in range(3000):
        yield b"data: tick\n\n"
        time.sleep(0.02)


def application(environ, start_response):
    path = environ["PATH_INFO"]
    headers = [("Content-Type", "text/plain")]
    if path == "/file":
        start_response("200 OK", headers)
        return file_blocks(os.environ["ACCESS_FILE"])
    if path == "/stream":
        start_response("200 OK", headers)
        return ticks()
    if path == "/short":
        start_response("200 OK", headers + [("Content-Length", "20")])
        return [b"hello world"]
    start_response("200 OK", headers)
    return [b"hello ", b"world"] if path == "/two" else [b"hello world"]
