"""One application for both worker classes: answers with the pid of the process that served it.
The query string "SECONDS" or "SECONDS,MARKER" makes it wait that long first, after creating the
file MARKER (so a test knows the request is in flight). The query strings "raise", "late", "after"
and "segv" make it fail: raise before answering, after the first part of its body or after the
whole answer, or crash the process. A file "forever" beside it, when it is imported, makes it start
a thread that never ends (as a metrics or queue client started at import may)."""

import asyncio
import ctypes
import os
import resource
import threading
import time

SECRET = "could not connect to postgres://admin:s3cret@db.internal/prod"


if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), "forever")):
    threading.Thread(target=lambda: threading.Event().wait(), name="never-ends").start()


def _fail(query: str) -> None:
    if query == "raise":
        raise RuntimeError(SECRET)
    if query == "segv":
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file left behind
        ctypes.string_at(0)


def _plan(query: str) -> float:
    delay, _, marker = query.partition(",")
    if marker:
        open(marker, "w").close()
    return float(delay or 0)


def _late_parts():
    yield b"part"
    raise RuntimeError(SECRET)


class _FailingClose(list):
    def close(self):
        raise RuntimeError(SECRET)


def wsgi(environ, start_response):
    _fail(environ.get("QUERY_STRING", ""))
    if environ.get("QUERY_STRING") in ("late", "after"):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return _late_parts() if environ["QUERY_STRING"] == "late" else _FailingClose([b"whole"])
    delay = _plan(environ.get("QUERY_STRING", ""))
    if delay:
        time.sleep(delay)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(os.getpid()).encode()]


async def asgi(scope, receive, send):
    _fail(scope["query_string"].decode())
    if scope["query_string"] in (b"late", b"after"):
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"part", "more_body": scope["query_string"] == b"late"})
        raise RuntimeError(SECRET)
    delay = _plan(scope["query_string"].decode())
    if delay:
        await asyncio.sleep(delay)
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": str(os.getpid()).encode()})
