"""ASGI applications that stream: large downloads, server-sent events, a stream without end; and
probes of what an application sees of a request (its host, cookies and server), of a large response
head, and of many uploads held back at once."""

import asyncio
import hashlib
import json
import os
import time

BLOCK = 64 * 1024

# Uploads to /held wait for the gate (opened by /gate?open=1) before they read their body.
_gate = None


def block(i):
    # Every block differs, so a lost, repeated or reordered block changes the hash.
    return i.to_bytes(8, "little") * (BLOCK // 8)


def _params(scope):
    out = {}
    for part in scope["query_string"].decode().split("&"):
        k, _, v = part.partition("=")
        out[k] = v
    return out


async def _answer_size_and_hash(receive, send):
    # Takes the body as it comes and answers with its size and hash.
    h, size = hashlib.sha256(), 0
    while True:
        msg = await receive()
        h.update(msg.get("body", b""))
        size += len(msg.get("body", b""))
        if not msg.get("more_body"):
            break
    body = json.dumps({"size": size, "sha256": h.hexdigest()}).encode()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    q = _params(scope)
    path = scope["path"]
    if path == "/download":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/octet-stream")]})
        for i in range(int(q["n"])):
            await send({"type": "http.response.body", "body": block(i), "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/scope":
        # The request as the application sees it: its headers and the scope's server.
        headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in scope["headers"]]
        body = json.dumps({"headers": headers, "server": list(scope["server"])}).encode()
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body})
    elif path == "/big-head":
        # One response header of `size` bytes that compress poorly, and a short body.
        value = hashlib.shake_256(b"head").hexdigest(int(q["size"]) // 2).encode()
        await send({"type": "http.response.start", "status": 200, "headers": [(b"x-big", value)]})
        await send({"type": "http.response.body", "body": b"big head"})
    elif path in ("/held", "/gate"):
        global _gate
        if _gate is None:
            _gate = asyncio.Event()
        if path == "/gate":
            if q.get("open"):
                _gate.set()
            await send({"type": "http.response.start", "status": 200})
            await send({"type": "http.response.body", "body": b"open" if _gate.is_set() else b"shut"})
            return
        await _gate.wait()
        await _answer_size_and_hash(receive, send)
    elif path == "/upload":
        # Answers with the body's size and hash, after `sleep` seconds when given.
        await asyncio.sleep(float(q.get("sleep", 0)))
        await _answer_size_and_hash(receive, send)
    elif path == "/refuse":
        # Answers without reading the body at all.
        await send({"type": "http.response.start", "status": 413, "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"too large"})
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
    elif path == "/whole":
        # The whole body in one send.
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"w" * int(q["size"])})
    elif path == "/watch":
        # Sends one part, then only listens: the marker says what receive gave once the client left.
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": block(0), "more_body": True})
        while (msg := await receive())["type"] == "http.request":
            pass
        with open(q["marker"], "w") as f:
            f.write(msg["type"])
    elif path == "/listen":
        # Reads its body, then (after sending its head, with `head`) only listens, as a long poll
        # does: `marker`.ready tells that it listens, and the marker what receive gave then.
        while (await receive()).get("more_body"):
            pass
        if "head" in q:
            await send({"type": "http.response.start", "status": 200})
        open(q["marker"] + ".ready", "w").close()
        msg = await receive()
        with open(q["marker"] + ".at", "w") as f:  # when it was told (the clock is the machine's)
            f.write(repr(time.monotonic()))
        with open(q["marker"], "w") as f:
            f.write(msg["type"])
