"""WSGI responses framed by the application: blocks yielded over time, lists of blocks, the
Content-Length an application declares (true or not), and framing fields set as the query says."""

import os
import time
from urllib.parse import parse_qsl


def _params(environ):
    return dict(part.partition("=")[::2] for part in environ.get("QUERY_STRING", "").split("&") if part)


def _wait_for(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def application(environ, start_response):
    p = _params(environ)
    path = environ["PATH_INFO"]
    headers = [("Content-Type", "application/octet-stream")]
    if "cl" in p:
        headers.append(("Content-Length", p["cl"]))
    if path == "/drip":
        # n blocks `gap` seconds apart, or, with `gate`, each after the client made the file
        # {gate}.{i} (so a block held back by the server would hold the test up for good).
        n, gap, gate = int(p.get("n", "4")), float(p.get("gap", "0")), p.get("gate")

        def blocks():
            for i in range(n):
                if i:
                    if gate:
                        _wait_for(f"{gate}.{i}")
                    else:
                        time.sleep(gap)
                yield b"block-%d\n" % i

        start_response("200 OK", headers)
        return blocks()
    if path == "/list":
        n, size = int(p.get("n", "16")), int(p.get("size", "65536"))
        start_response("200 OK", headers)
        return [bytes([65 + i % 26]) * size for i in range(n)]
    if path == "/framed":
        # The body (`body`, yielded in `parts` pieces: a list of one, or a generator) with the
        # Transfer-Encoding `te` and the Content-Length `length` given as they are; a HEAD is
        # answered as frameworks answer it, with the head and an empty body.
        q = dict(parse_qsl(environ.get("QUERY_STRING", "")))
        fields = [("Content-Type", "text/plain")]
        fields += [(name, q[key]) for key, name in (("te", "Transfer-Encoding"), ("length", "Content-Length"))
                   if key in q]
        start_response("200 OK", fields)
        body = q.get("body", "").encode()
        if environ["REQUEST_METHOD"] == "HEAD":
            return []
        parts = int(q.get("parts", "1"))
        if parts == 1:
            return [body]
        step = -(-len(body) // parts)
        return (body[i:i + step] for i in range(0, len(body), step))
    if path == "/sized-empty":
        # What Flask and whitenoise answer to HEAD: the GET's length, no body.
        start_response("200 OK", headers)
        return [b""]
    start_response("404 Not Found", [("Content-Type", "text/plain")])
    return [b"not found"]
