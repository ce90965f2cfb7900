"""Applications that answer 500 and then raise, as the error middleware of Starlette and FastAPI
does: /raw in plain ASGI, any other path through Starlette."""

import asyncio

from starlette.applications import Starlette
from starlette.routing import Route


async def raw(scope, receive, send):
    await asyncio.sleep(0)  # suspended once: it goes on as a task (or a scheduled coroutine)
    await send({"type": "http.response.start", "status": 500, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"Internal Server Error"})
    raise KeyError("db")


async def endpoint(request):
    await asyncio.sleep(0)
    raise KeyError("db")


starlette = Starlette(routes=[Route("/{name}", endpoint)])


async def app(scope, receive, send):
    if scope["type"] == "http" and scope["path"] == "/raw":
        await raw(scope, receive, send)
    else:
        await starlette(scope, receive, send)
