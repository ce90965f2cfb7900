"""An ASGI application that sets framing fields as the query says: the body (`body`, sent in
`parts` messages `gap` seconds apart) with the Transfer-Encoding `te` (a field for each) and the
Content-Length `length` given as they are; a HEAD is answered with the head and an empty body."""

import asyncio
from urllib.parse import parse_qsl


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    pairs = parse_qsl(scope["query_string"].decode())
    q = dict(pairs)
    headers = [(b"content-type", b"text/plain")]
    headers += [(b"transfer-encoding", value.encode()) for key, value in pairs if key == "te"]
    headers += [(b"content-length", q["length"].encode())] if "length" in q else []
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    body = q.get("body", "").encode()
    if scope["method"] == "HEAD":
        await send({"type": "http.response.body", "body": b""})
        return
    parts = int(q.get("parts", "1"))
    step = -(-len(body) // parts) if body else 1
    pieces = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, piece in enumerate(pieces):
        if i:
            await asyncio.sleep(float(q.get("gap", "0")))
        await send({"type": "http.response.body", "body": piece, "more_body": i + 1 < len(pieces)})
