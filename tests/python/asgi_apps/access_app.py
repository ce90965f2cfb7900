"""Responses of every body shape, for the access records (ACCESS_FILE names the file served)."""

import asyncio
import os

from starlette.responses import FileResponse


def start(status=200, headers=()):
    return {"type": "http.response.start", "status": status, "headers": [(b"content-type", b"text/plain"), *headers]}


def body(data, more=False):
    return {"type": "http.response.body", "body": data, "more_body": more}


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/file":
        await FileResponse(os.environ["ACCESS_FILE"])(scope, receive, send)
        return
    if path == "/stream":
        # Server-sent events until the client goes: a send after it left raises.
        await send(start())
        for _ in range(3000):
            await send(body(b"data: tick\n\n", True))
            await asyncio.sleep(0.02)
        await send(body(b""))
        return
    if path == "/short":
        # Declares more than it sends.
        await send(start(headers=[(b"content-length", b"20")]))
        await send(body(b"hello world"))
        return
    await send(start())
    if path == "/two":
        await send(body(b"hello ", True))
        await send(body(b"world"))
    else:
        await send(body(b"hello world"))
