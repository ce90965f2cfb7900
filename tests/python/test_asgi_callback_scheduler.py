"""The callback scheduler end to end: coroutines driven by loop callbacks instead of asyncio tasks."""

import hashlib
import os
import time

import httpx
import pytest

from e2e_support import wait_until
from test_asgi_worker import serve  # noqa: F401  (the fixture that starts and stops workers)


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_name(request):
    return request.param



RESUME_CASES = [
    # path, status, body (None: not checked)
    ("/steps", 200, b"ab"),
    ("/caught", 200, b"from the future"),
    ("/cancelled", 200, b"cancelled"),
    ("/gather", 200, b"[0, 1, 2]"),
    ("/bad-yield", 500, None),
    ("/no-body", 500, None),
    ("/raise-later", 500, None),
    ("/%FF", 200, b"plain"),  # a path that is not UTF-8 once decoded is still served
    ("/", 200, b"plain"),
]


@pytest.mark.parametrize("scheduler,fast_capi", [("task", "1"), ("callback", "1"), ("callback", "0")])
def test_coroutines_are_resumed_and_failures_answered_at_once(serve, loop_name, scheduler, fast_capi):
    w = serve("scheduler_app:app", "--asgi-event-loop", loop_name, "--asgi-scheduler", scheduler,
              env={"MERVANE_ASGI_FAST_CAPI": fast_capi})
    # The default submit time-out is 30 s: every answer here must come long before it. One
    # connection per request, as the server closes the connection after a failed application.
    with httpx.Client(base_url=w.url, timeout=10, headers={"connection": "close"}) as c:
        for path, status, body in RESUME_CASES:
            started = time.monotonic()
            r = c.get(path)
            assert r.status_code == status, (path, w.output())
            assert time.monotonic() - started < 5, path
            if body is not None:
                assert r.content == body, path
        assert c.get("/steps").content == b"ab"  # the lane and the loop go on after failures
    w.proc.terminate()
    assert w.proc.wait(10) == 0  # the lanes and the loop come down cleanly
    out = w.output()
    assert "Application error in GET /raise-later: Python error: RuntimeError: failed after a wait" in out


def test_contexts_are_isolated_under_load(serve):
    w = serve("raw_app:isolation", "--asgi-scheduler", "callback")
    import asyncio

    async def run():
        limits = httpx.Limits(max_connections=32)
        async with httpx.AsyncClient(base_url=w.url, timeout=20, limits=limits) as c:
            return await asyncio.gather(*(c.get(f"/?{i}") for i in range(400)))

    for i, r in enumerate(asyncio.run(run())):
        assert (r.status_code, r.text) == (200, f"None|{i}")


# What needs a running asyncio task (anyio task groups and worker threads: HTTP middleware,
# streaming responses, sync background tasks) fails under the callback scheduler: a 500 and a
# line on standard error, never a hang.
NEEDS_TASK = ": Python error: TypeError: cannot create weak reference to 'NoneType' object"
BLOB = os.urandom(3 * 1024 * 1024 + 17)
FRAMEWORK_CASES = [
    # target, method, path, request kwargs, status, expected json or text (None: not checked)
    ("fastapi_app:plain", "GET", "/items/caf%C3%A9%20b?q=x+y&n=3", {}, 200, {"item_id": "café b", "q": "x y", "n": 3}),
    ("fastapi_app:plain", "POST", "/echo", {"json": {"a": [1, 2]}}, 200, {"got": {"a": [1, 2]}}),
    ("fastapi_app:plain", "POST", "/upload", {"content": BLOB}, 200,
     {"size": len(BLOB), "sha256": hashlib.sha256(BLOB).hexdigest()}),
    ("fastapi_app:plain", "GET", "/missing", {}, 404, None),
    ("fastapi_app:plain", "GET", "/boom", {}, 500, "Internal Server Error"),
    ("fastapi_app:plain", "GET", "/stream", {}, 500, None),
    ("fastapi_app:app", "GET", "/items/x", {}, 500, None),
    ("starlette_app:app", "GET", "/hello/w%C3%B6rld", {}, 200, "hello wörld"),
    ("starlette_app:app", "POST", "/body", {"data": {"k": "v"}}, 200,
     {"len": 3, "ctype": "application/x-www-form-urlencoded"}),
    ("starlette_app:app", "GET", "/stream", {}, 500, None),
    ("django_app:app", "GET", "/", {}, 200, "django GET /"),
    ("django_app:app", "POST", "/echo/?q=1", {"content": b"payload", "headers": {"content-type": "text/plain"}}, 200,
     {"body": "payload", "q": "1"}),
]


@pytest.mark.parametrize("target", sorted({c[0] for c in FRAMEWORK_CASES}))
def test_frameworks(serve, loop_name, target):
    w = serve(target, "--asgi-event-loop", loop_name, "--asgi-scheduler", "callback")
    failures = 0
    with httpx.Client(base_url=w.url, timeout=10) as c:
        for _, method, path, kwargs, status, expected in (x for x in FRAMEWORK_CASES if x[0] == target):
            kwargs = dict(kwargs)
            headers = {"connection": "close", **kwargs.pop("headers", {})}
            r = c.request(method, path, headers=headers, **kwargs)
            assert r.status_code == status, (path, w.output())
            failures += status == 500 and expected is None
            if isinstance(expected, dict):
                assert r.json() == expected, path
            elif expected is not None:
                assert r.text == expected, path
    # Each failure's line is written to standard error by the time its 500 goes out, or just after.
    assert wait_until(lambda: w.output().count(NEEDS_TASK) >= failures), w.output()
    assert w.output().count(NEEDS_TASK) == failures


def test_http2_requests_concurrently(serve):
    w = serve("scheduler_app:app", "--asgi-scheduler", "callback", "--h2c")
    import asyncio

    async def run():
        async with httpx.AsyncClient(base_url=w.url, timeout=10, http1=False, http2=True) as c:
            return await asyncio.gather(*(c.get(p) for p in ["/steps", "/caught", "/no-body"] * 20))

    for r in asyncio.run(run()):
        assert r.http_version == "HTTP/2"
        expected = {"/steps": (200, b"ab"), "/caught": (200, b"from the future")}.get(r.url.path, (500, None))
        assert r.status_code == expected[0]
        if expected[1] is not None:
            assert r.content == expected[1]
