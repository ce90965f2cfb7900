"""A Starlette application with plain, streaming, file and body-reading routes."""

import atexit
import os
import sys
import tempfile
import time

from starlette.applications import Starlette
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, StreamingResponse
from starlette.routing import Route

# A file of several read blocks (FileResponse sends 64 KiB per body message), made per process.
FILE_BYTES = bytes(range(256)) * 1000
_fd, FILE_PATH = tempfile.mkstemp(prefix="mervane-starlette-")
os.write(_fd, FILE_BYTES)
os.close(_fd)
atexit.register(os.unlink, FILE_PATH)


async def hello(request):
    return PlainTextResponse(f"hello {request.path_params['name']}")


async def stream(request):
    async def gen():
        for part in (b"alpha ", b"beta ", b"gamma"):
            yield part

    return StreamingResponse(gen())


async def file(request):
    return FileResponse(FILE_PATH)


async def form(request):
    body = await request.body()
    return JSONResponse({"len": len(body), "ctype": request.headers.get("content-type")})


async def listen(request):
    # Polls for the client leaving, as a long poll does between its events; the marker tells what
    # was seen, and whether the polls left their waits behind.
    marker = request.query_params["marker"]
    for _ in range(200):
        await request.is_disconnected()
    open(marker + ".ready", "w").close()
    while not await request.is_disconnected():
        pass
    with open(marker + ".at", "w") as f:  # when it was told (the clock is the machine's)
        f.write(repr(time.monotonic()))
    kept = sys.getrefcount(request.receive)
    with open(marker, "w") as f:
        f.write("http.disconnect" if kept < 40 else f"{kept} references to receive")


app = Starlette(routes=[Route("/hello/{name}", hello), Route("/stream", stream), Route("/file", file),
                        Route("/body", form, methods=["POST"]), Route("/listen", listen, methods=["POST"])])
