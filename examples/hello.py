"""The example WSGI application served by the README's serve command."""


def app(environ, start_response):
    body = b"Hello, world"
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
