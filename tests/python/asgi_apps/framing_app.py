"""An ASGI application that sets framing fields as the query says: the body (`body`, sent in
`parts` messages) with the Transfer-Encoding `te` and the Content-Length `length` given as they
are; a HEAD is answered with the head and an empty body."""

from urllib.parse import parse_qsl


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    q = dict(parse_qsl(scope["query_string"].decode()))
    headers = [(b"content-type", b"text/plain")]
    headers += [(name, q[key].encode()) for key, name in (("te", b"transfer-encoding"), ("length", b"content-length"))
                if key in q]
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    body = q.get("body", "").encode()
    if scope["method"] == "HEAD":
        await send({"type": "http.response.body", "body": b""})
        return
    parts = int(q.get("parts", "1"))
    step = -(-len(body) // parts) if body else 1
    pieces = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, piece in enumerate(pieces):
        await send({"type": "http.response.body", "body": piece, "more_body": i + 1 < len(pieces)})
