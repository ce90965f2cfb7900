"""Applications whose requests outlast a stop. The query "s=SECONDS&marker=PATH" makes a request
create the file PATH once it runs (so a test knows it is in flight), then wait SECONDS: at /sleep
before it answers, at /stream after the first part of its body ("part"). Other paths answer at
once. `wsgi` waits in time.sleep (its handler thread blocks), `asgi` in asyncio.sleep (its
coroutine awaits), `asgi_blocking` in time.sleep inside its coroutine (the event loop is stuck)."""

import asyncio
import time
from urllib.parse import parse_qs

HEADERS = [("Content-Type", "text/plain")]


def _plan(query: str) -> float:
    args = parse_qs(query)
    if "marker" in args:
        open(args["marker"][0], "w").close()
    return float(args.get("s", ["0"])[0])


def wsgi(environ, start_response):
    path, delay = environ["PATH_INFO"], _plan(environ.get("QUERY_STRING", ""))
    if path == "/sleep":
        time.sleep(delay)
    start_response("200 OK", HEADERS)
    if path != "/stream":
        return [b"done"]

    def parts():
        yield b"part"
        time.sleep(delay)
        yield b"rest"

    return parts()


def _asgi(wait):
    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        path, delay = scope["path"], _plan(scope["query_string"].decode())
        if path == "/sleep":
            await wait(delay)
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(k.lower().encode(), v.encode()) for k, v in HEADERS]})
        if path == "/stream":
            await send({"type": "http.response.body", "body": b"part", "more_body": True})
            await wait(delay)
            await send({"type": "http.response.body", "body": b"rest"})
            return
        await send({"type": "http.response.body", "body": b"done"})

    return app


async def _block(seconds: float) -> None:
    time.sleep(seconds)


asgi = _asgi(asyncio.sleep)
asgi_blocking = _asgi(_block)
