import os
import time


def _gate(base):
    # Holds the handler thread until the test releases it: "<base>.started" says the request is
    # being handled, "<base>.release" lets it finish (10 s at most).
    open(base + ".started", "w").close()
    deadline = time.monotonic() + 10
    while not os.path.exists(base + ".release") and time.monotonic() < deadline:
        time.sleep(0.01)


def application(environ, start_response):
    if environ["PATH_INFO"] == "/slow":
        time.sleep(float(environ["QUERY_STRING"] or "1"))
    elif environ["PATH_INFO"] == "/gate":
        _gate(environ["QUERY_STRING"])
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [environ["PATH_INFO"].encode()]
