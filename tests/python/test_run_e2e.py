"""End to end: `mervane run` as a user types it, master and workers, served over real HTTP."""

import http.client
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from e2e_support import free_port, pids_with_arg, terminate, wait_until

ROOT = Path(__file__).resolve().parents[2]

ASGI_APP = '''
async def app(scope, receive, send):
    assert scope["type"] == "http"
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"Hello, ASGI"})
'''


def get(port, deadline):
    """GETs / until it answers or the deadline passes; returns (status, version, body)."""
    last = None
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/")
            resp = conn.getresponse()
            result = (resp.status, resp.version, resp.read())
            conn.close()
            return result
        except OSError as e:
            last = e
            time.sleep(0.1)
    raise AssertionError(f"no answer on port {port}: {last}")


def serve(mervane_cmd, args, cwd, tmp_path):
    port = free_port()
    # A control socket of this test's own, so parallel tests never share one.
    argv = mervane_cmd + ["run", *args, "--host", "127.0.0.1", "--port", str(port), "--workers", "1",
                          "--control-socket", str(tmp_path / "ctl.sock")]
    master = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return master, port


def stop(master, tmp_path):
    out, err = terminate(master)
    # Workers end with their master; anything left of this test's processes is a fault.
    left = pids_with_arg(str(tmp_path / "ctl.sock"))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return out.decode(), err.decode(), left


@pytest.mark.parametrize(
    "args, body",
    [
        (["examples.hello:app"], b"Hello, world"),
        (["asgi_app:app", "-C", "async", "-i", "asgi", "--pythonpath", "APPDIR"], b"Hello, ASGI"),
    ],
    ids=["wsgi-sync", "asgi-async"],
)
def test_run_serves_http11(mervane_cmd, tmp_path, args, body):
    (tmp_path / "asgi_app.py").write_text(ASGI_APP)
    args = [str(tmp_path) if a == "APPDIR" else a for a in args]
    master, port = serve(mervane_cmd, args, ROOT, tmp_path)
    try:
        status, version, got = get(port, time.monotonic() + 20)
    finally:
        out, err, left = stop(master, tmp_path)
    assert (status, version, got) == (200, 11, body), err
    assert "   Address:      127.0.0.1:" in out
    assert "   Workers:      1 (" in out
    assert not left


SLOW_IMPORT_APP = '''
import os, time
while not os.path.exists(os.environ["RELEASE_IMPORT"]):  # the test lets the import end
    time.sleep(0.02)

def app(environ, start_response):
    body = environ["wsgi.input"].read()
    start_response("200 OK", [("Content-Length", str(len(body)))])
    return [body]
'''


def test_a_connection_queued_while_the_worker_starts_has_its_time_outs(mervane_cmd, tmp_path):
    # The master's socket listens before the worker has loaded its application: a client queued
    # then, whose body stalls, must still be let go after worker_timeout, not hold a handler
    # thread (and the stop) for ever.
    (tmp_path / "slow_app.py").write_text(SLOW_IMPORT_APP)
    release = tmp_path / "release"
    os.environ["RELEASE_IMPORT"] = str(release)
    try:
        master, port = serve(mervane_cmd, ["slow_app:app", "--pythonpath", str(tmp_path), "-t", "2"], ROOT, tmp_path)
    finally:
        del os.environ["RELEASE_IMPORT"]
    try:
        def connect():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                return None

        s = wait_until(connect, timeout=20)
        assert s is not None, "the port never accepted"
        with s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc")
            release.touch()
            s.settimeout(30)
            assert s.recv(100) == b""  # closed without an answer; a hang times out here
    finally:
        stop(master, tmp_path)
