"""The ASGI hello world measured by bench/asgi_hello.py."""

START = {"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]}
BODY = {"type": "http.response.body", "body": b"Hello, world"}


async def app(scope, receive, send):
    await send(START)
    await send(BODY)
