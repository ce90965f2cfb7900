"""One application for both worker classes: answers with what its worker left it, as JSON. The
pid of the worker; the CPUs that the thread running the request, a thread it starts and a thread
of its executor pool may run on; the allocator variables (any whose name mentions GLIBC or
TUNABLES) in os.environ as the application was imported, and in the environment of a process it
started then."""

import asyncio
import json
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor


def allocator_variables() -> dict:
    return {k: v for k, v in os.environ.items() if "GLIBC" in k or "TUNABLES" in k}


if __name__ == "__main__":  # the process the application starts as it is imported
    print(json.dumps(allocator_variables()))
    sys.exit()

IMPORTED_WITH = allocator_variables()
CHILD_HAD = json.loads(subprocess.run([sys.executable, __file__], capture_output=True, text=True, check=True).stdout)
POOL = ThreadPoolExecutor(2)  # its threads start with the first request that uses them


def _cpus() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def _started_thread_cpus() -> list[int]:
    seen = []
    t = threading.Thread(target=lambda: seen.append(_cpus()))
    t.start()
    t.join()
    return seen[0]


def _report(serving: list[int], pool: list[int]) -> bytes:
    return json.dumps({"pid": os.getpid(), "serving": serving, "started": _started_thread_cpus(), "pool": pool,
                       "environ": IMPORTED_WITH, "child": CHILD_HAD}).encode()


def wsgi(environ, start_response):
    body = _report(_cpus(), POOL.submit(_cpus).result())
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        return
    pool = await asyncio.get_running_loop().run_in_executor(None, _cpus)
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": _report(_cpus(), pool)})
