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
        # The body (`body`, yielded in `parts` pieces `gap` seconds apart: a list of one, or a
        # generator) with the Transfer-Encoding `te` (a field for each) and the Content-Length
        # `length` given as they are; a HEAD is answered as frameworks answer it, with the head
        # and an empty body.
        pairs = parse_qsl(environ.get("QUERY_STRING", ""))
        q = dict(pairs)
        fields = [("Content-Type", "text/plain")]
        fields += [("Transfer-Encoding", value) for key, value in pairs if key == "te"]
        fields += [("Content-Length", q["length"])] if "length" in q else []
        start_response("200 OK", fields)
        body = q.get("body", "").encode()
        if environ["REQUEST_METHOD"] == "HEAD":
            return []
        parts, gap = int(q.get("parts", "1")), float(q.get("gap", "0"))
        if parts == 1:
            return [body]
        step = -(-len(body) // parts)

        def pieces():
            for i in range(0, len(body), step):
                if i:
                    time.sleep(gap)
                yield body[i:i + step]

        return pieces()
    if path == "/sized-empty":
        # What Flask and whitenoise answer to HEAD: the GET's length, no body.
        start_response("200 OK", headers)
        return [b""]
    start_response("404 Not Found", [("Content-Type", "text/plain")])
    return [b"not found"]
