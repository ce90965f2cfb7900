"""The application behind the HTTP/2 conformance and abuse tests."""

import os

# Application calls so far, for the tests that check which requests reach the application.
calls = 0


async def app(scope, receive, send):
    """Reads the whole request body, then answers 20,000 bytes: a body longer than one frame and
    than a small window, which the flow-control cases of a conformance suite need to run."""
    global calls
    if scope["type"] != "http":
        return
    calls += 1
    if scope["path"] == "/calls":
        body = f"{calls - 1} {os.getpid()}".encode()
    else:
        more = True
        while more:
            more = (await receive()).get("more_body", False)
        body = b"x" * 20000
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})
