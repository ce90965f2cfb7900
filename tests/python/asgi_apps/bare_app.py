"""An ASGI application whose module imports nothing: the worker's own start-up imports asyncio and
threading first, which uvloop is sensitive to."""


async def app(scope, receive, send):
    import asyncio

    name = type(asyncio.get_running_loop()).__module__
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": name.encode()})
