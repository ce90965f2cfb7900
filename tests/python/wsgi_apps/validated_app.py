import warnings
from wsgiref.validate import validator

# Any deviation the validator notices becomes an exception, hence a 500 the test sees.
warnings.simplefilter("error")


def plain(environ, start_response):
    body = environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
    lines = list(environ["wsgi.input"])  # iteration must be supported
    payload = b"method=" + environ["REQUEST_METHOD"].encode() + b" body=" + body + b" rest=%d" % len(lines)
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(payload)))])
    return [payload]


application = validator(plain)
