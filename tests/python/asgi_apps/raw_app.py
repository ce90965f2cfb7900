"""Plain ASGI applications: hello world, a slow answer, a context-variable isolation probe and a
probe of the request's own task."""

import asyncio
import contextvars
import os
import sys
import weakref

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


_released = None


async def linger(scope, receive, send):
    # Answers at once, then keeps its task alive until a request to /release: the response must
    # not wait for it (it would wait for ever).
    global _released
    if _released is None:
        _released = asyncio.Event()
    if scope["path"] == "/release":
        _released.set()
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": scope["path"].encode()})
    await _released.wait()


async def after_response(scope, receive, send):
    # Answers at once, then finishes its work: records the query string in the file named by
    # the environment after a short wait (as a background task of a web framework would).
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": b"accepted"})
    await asyncio.sleep(0.3)
    with open(os.environ["AFTER_RESPONSE_LOG"], "a") as f:
        f.write(scope["query_string"].decode() + "\n")


_from_factory = weakref.WeakSet()
_wrapped_calls = []


def _factory(loop, coro, **kwargs):
    task = asyncio.Task(coro, loop=loop, **kwargs)
    _from_factory.add(task)
    return task


async def own_task(scope, receive, send):
    # Describes, before its first await, the task it runs in; "/raise" fails right there and
    # "/factory" sets a task factory on the loop for the requests after it.
    if scope["path"] == "/raise":
        raise RuntimeError("failed before any await")
    loop = asyncio.get_running_loop()
    if scope["path"] == "/factory":
        loop.set_task_factory(_factory)
        words = ["factory-set"]
    elif scope["path"] == "/wrap-call-soon":
        # As a tracer would: the loop's own call_soon, wrapped on the instance.
        if "call_soon" not in vars(loop):
            original = loop.call_soon

            def call_soon(*args, **kwargs):
                _wrapped_calls.append(1)
                return original(*args, **kwargs)

            loop.call_soon = call_soon
        words = ["wrapped" if "call_soon" in vars(loop) else "unwrapped", "calls" if _wrapped_calls else "no-calls"]
    elif scope["path"] == "/name":
        name = asyncio.current_task().get_name()
        words = [type(name).__name__, name]
    elif scope["path"] == "/registry":
        # asyncio's weak set of tasks: what the requests before this one left in it.
        registry = getattr(asyncio.tasks, "_scheduled_tasks" if sys.version_info >= (3, 12) else "_all_tasks")
        refs = list(registry.data)
        words = [f"refs-{'few' if len(refs) < 20 else len(refs)}", f"dead-{sum(1 for r in refs if r() is None)}"]
    else:
        me = asyncio.current_task()
        words = ["own-task" if me is not None and not me.done() else "no-task",
                 "listed" if me in asyncio.all_tasks() else "unlisted"]
        if me in _from_factory:
            words.append("from-factory")
        await asyncio.sleep(0.001)
        fut = loop.create_future()
        loop.call_soon(fut.set_result, None)
        await fut
        words.append("same-task" if asyncio.current_task() is me else "other-task")
    await send({"type": "http.response.start", "status": 200})
    await send({"type": "http.response.body", "body": " ".join(words).encode()})
