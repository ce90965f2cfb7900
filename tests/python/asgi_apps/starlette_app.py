"""A Starlette application with plain, streaming and body-reading routes."""

from starlette.applications import Starlette
from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
from starlette.routing import Route


async def hello(request):
    return PlainTextResponse(f"hello {request.path_params['name']}")


async def stream(request):
    async def gen():
        for part in (b"alpha ", b"beta ", b"gamma"):
            yield part

    return StreamingResponse(gen())


async def form(request):
    body = await request.body()
    return JSONResponse({"len": len(body), "ctype": request.headers.get("content-type")})


app = Starlette(routes=[Route("/hello/{name}", hello), Route("/stream", stream), Route("/body", form, methods=["POST"])])
