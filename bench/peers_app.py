"""The applications of bench/peers.py, one WSGI (`wsgi`) and one ASGI (`asgi`), with the same routes:

  GET  /        12-byte body
  GET  /64k     64 KiB body
  GET  /1m      1 MiB body
  POST /upload  reads the whole request body, answers its length (a short body)

Bodies are built once, so the figures measure the servers rather than the applications.
"""

HELLO = b"Hello world!"
BODIES = {"/": HELLO, "/64k": b"x" * 65536, "/1m": b"x" * 1048576}
NOT_FOUND = b"not found"


def _plain(body):
    return [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))]


WSGI_HEADERS = {path: _plain(body) for path, body in BODIES.items()}


def wsgi(environ, start_response):
    path = environ["PATH_INFO"]
    if path == "/upload":
        stream, left, got = environ["wsgi.input"], int(environ.get("CONTENT_LENGTH") or 0), 0
        while left > 0:
            chunk = stream.read(min(left, 65536))
            if not chunk:
                break
            got += len(chunk)
            left -= len(chunk)
        body = str(got).encode()
        start_response("200 OK", _plain(body))
        return [body]
    body = BODIES.get(path)
    if body is None:
        start_response("404 Not Found", _plain(NOT_FOUND))
        return [NOT_FOUND]
    start_response("200 OK", WSGI_HEADERS[path])
    return [body]


def _asgi_messages(status, body):
    start = {"type": "http.response.start", "status": status,
             "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]}
    return start, {"type": "http.response.body", "body": body}


ASGI_MESSAGES = {path: _asgi_messages(200, body) for path, body in BODIES.items()}
ASGI_NOT_FOUND = _asgi_messages(404, NOT_FOUND)


async def asgi(scope, receive, send):
    if scope["type"] != "http":
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                kind = message["type"].rsplit(".", 1)[-1]
                await send({"type": f"lifespan.{kind}.complete"})
                if kind == "shutdown":
                    return
        return
    path = scope["path"]
    if path == "/upload":
        got, more = 0, True
        while more:
            message = await receive()
            got += len(message.get("body", b""))
            more = message.get("more_body", False)
        start, body = _asgi_messages(200, str(got).encode())
    else:
        start, body = ASGI_MESSAGES.get(path, ASGI_NOT_FOUND)
    await send(start)
    await send(body)
