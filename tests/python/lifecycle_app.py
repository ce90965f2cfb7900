"""One application for both worker classes: answers with the pid of the process that served it.
The query string "SECONDS" or "SECONDS,MARKER" makes it wait that long first, after creating the
file MARKER (so a test knows the request is in flight)."""

import asyncio
import os
import time


def _plan(query: str) -> float:
    delay, _, marker = query.partition(",")
    if marker:
        open(marker, "w").close()
    return float(delay or 0)


def wsgi(environ, start_response):
    delay = _plan(environ.get("QUERY_STRING", ""))
    if delay:
        time.sleep(delay)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(os.getpid()).encode()]


async def asgi(scope, receive, send):
    delay = _plan(scope["query_string"].decode())
    if delay:
        await asyncio.sleep(delay)
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": str(os.getpid()).encode()})
