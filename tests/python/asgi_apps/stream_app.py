"""ASGI applications that stream: large downloads, server-sent events, a stream without end."""

import asyncio
import os

BLOCK = 64 * 1024


def block(i):
    # Every block differs, so a lost, repeated or reordered block changes the hash.
    return i.to_bytes(8, "little") * (BLOCK // 8)


def _params(scope):
    out = {}
    for part in scope["query_string"].decode().split("&"):
        k, _, v = part.partition("=")
        out[k] = v
    return out


async def app(scope, receive, send):
    q = _params(scope)
    path = scope["path"]
    if path == "/download":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        for i in range(int(q["n"])):
            await send({"type": "http.response.body", "body": block(i), "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/sse":
        # One event, then the next only once the test has seen the first (it creates the gate).
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/event-stream")]})
        await send({"type": "http.response.body", "body": b"data: one\n\n", "more_body": True})
        while not os.path.exists(q["gate"]):
            await asyncio.sleep(0.01)
        await send({"type": "http.response.body", "body": b"data: two\n\n", "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/endless":
        # Sends until send tells it the client has gone; the marker says how it ended.
        await send({"type": "http.response.start", "status": 200})
        i = 0
        try:
            while True:
                await send({"type": "http.response.body", "body": block(i), "more_body": True})
                i += 1
        except OSError as exc:
            with open(q["marker"], "w") as f:
                f.write(f"{type(exc).__name__} after {i}")
            raise
