"""Plain ASGI applications whose awaits exercise how a scheduler resumes a coroutine."""

import asyncio
import contextvars

seen = contextvars.ContextVar("seen", default="")


async def _reply(send, body, status=200):
    await send({"type": "http.response.start", "status": status})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    path = scope["path"]
    loop = asyncio.get_running_loop()
    if path == "/steps":
        # Bare yields, a pending future and a timer, with a context variable kept across them.
        seen.set("a")
        await asyncio.sleep(0)
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "b")
        seen.set(seen.get() + await fut)
        await asyncio.sleep(0.005)
        return await _reply(send, seen.get().encode())
    if path == "/caught":
        # A failed future's exception arrives at the await; the coroutine handles it and goes on.
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_exception, ValueError("from the future"))
        try:
            await fut
        except ValueError as exc:
            second = loop.create_future()
            loop.call_later(0.01, second.set_result, str(exc))
            return await _reply(send, (await second).encode())
    if path == "/cancelled":
        fut = loop.create_future()
        loop.call_later(0.01, fut.cancel)
        try:
            await fut
        except asyncio.CancelledError:
            await asyncio.sleep(0)
            return await _reply(send, b"cancelled")
    if path == "/gather":
        got = await asyncio.gather(*(asyncio.sleep(0.01, result=i) for i in range(3)))
        return await _reply(send, repr(got).encode())
    if path == "/bad-yield":
        class Odd:
            def __await__(self):
                yield 42

        await Odd()
    if path == "/no-body":
        await send({"type": "http.response.start", "status": 200})
        return
    if path == "/raise-later":
        await asyncio.sleep(0.005)
        raise RuntimeError("failed after a wait")
    return await _reply(send, b"plain")
