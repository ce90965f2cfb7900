"""A FastAPI application exercising the common features of the framework."""

import asyncio
import hashlib

from fastapi import BackgroundTasks, FastAPI, Request
from fastapi.responses import StreamingResponse

app = FastAPI()
background_done: list[str] = []


@app.middleware("http")
async def tag_responses(request: Request, call_next):
    response = await call_next(request)
    response.headers["x-middleware"] = "seen"
    return response


@app.get("/items/{item_id}")
async def read_item(item_id: str, q: str | None = None, n: int = 0):
    return {"item_id": item_id, "q": q, "n": n}


@app.post("/echo")
async def echo(payload: dict):
    return {"got": payload}


@app.get("/stream")
async def stream():
    async def numbers():
        for i in range(5):
            yield f"line {i}\n"
            await asyncio.sleep(0.001)

    return StreamingResponse(numbers(), media_type="text/plain")


def remember(word: str) -> None:
    background_done.append(word)


@app.post("/background/{word}")
async def background(word: str, tasks: BackgroundTasks):
    tasks.add_task(remember, word)
    return {"queued": word}


@app.get("/background")
async def background_result():
    return {"done": background_done}


@app.post("/upload")
async def upload(request: Request):
    digest = hashlib.sha256()
    size = 0
    async for chunk in request.stream():
        digest.update(chunk)
        size += len(chunk)
    return {"size": size, "sha256": digest.hexdigest()}


@app.get("/boom")
async def boom():
    raise RuntimeError("handler failed")


# The same routes without the HTTP middleware.
plain = FastAPI(routes=app.router.routes)
