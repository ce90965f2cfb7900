"""Plain ASGI applications: hello world, a slow answer and a context-variable isolation probe."""

import asyncio
import contextvars
import os

current = contextvars.ContextVar("current", default=None)


async def hello(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"Hello, world"})


async def slow(scope, receive, send):
    # Answers after the number of seconds in the query string.
    await asyncio.sleep(float(scope["query_string"] or b"0"))
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": b"slow"})


async def isolation(scope, receive, send):
    before = current.get()
    current.set(scope["query_string"].decode())
    await asyncio.sleep(0.002)
    body = f"{before}|{current.get()}".encode()
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": body})


async def linger(scope, receive, send):
    # Answers at once, then keeps its task alive a while: the response must not wait for it.
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": scope["path"].encode()})
    await asyncio.sleep(2)


async def after_response(scope, receive, send):
    # Answers at once, then finishes its work: records the query string in the file named by
    # the environment after a short wait (as a background task of a web framework would).
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": b"accepted"})
    await asyncio.sleep(0.3)
    with open(os.environ["AFTER_RESPONSE_LOG"], "a") as f:
        f.write(scope["query_string"].decode() + "\n")
