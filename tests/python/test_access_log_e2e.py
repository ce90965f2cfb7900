"""End to end: a served application's access and start lines reach the log files."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from e2e_support import free_port, terminate

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"

APP = '''
def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "2")])
    return [b"ok"]
'''


def wait_for_port(port: int, proc, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, "server exited early"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not start")


def wait_for_lines(path: Path, predicate, count: int, timeout: float = 20.0) -> list[str]:
    deadline = time.monotonic() + timeout
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if sum(1 for line in lines if predicate(line)) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def kill_processes_mentioning(text: str) -> None:
    """The logger daemon outlives its master: end the one this test started, by its socket path."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if text.encode() in cmdline:
            try:
                os.kill(int(entry.name), signal.SIGKILL)
            except ProcessLookupError:
                pass


def start_logged_server(mervane_cmd, short_dir, app, *extra):
    """A server of one worker running `app` from short_dir, with its access and error logs and a
    log socket of its own there: (process, port, access log, error log, log socket)."""
    (short_dir / "app.py").write_text(app)
    access, error = short_dir / "access.log", short_dir / "error.log"
    log_sock = str(short_dir / "log.sock")
    port = free_port()
    env = {**os.environ, "MERVANE_LOG_SOCKET": log_sock, "PYTHONPATH": str(short_dir)}
    proc = subprocess.Popen(
        mervane_cmd + ["run", "app:application", "--host", "127.0.0.1", "--port", str(port), "--workers", "1",
                       "--access-log", str(access), "--error-log", str(error), *extra,
                       "--control-socket", str(short_dir / "control.sock")],
        cwd=short_dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    return proc, port, access, error, log_sock


def test_every_request_gets_one_access_line(mervane_cmd, short_dir):
    proc, port, access, error, log_sock = start_logged_server(mervane_cmd, short_dir, APP)
    try:
        wait_for_port(port, proc)
        connections, per_connection = 4, 2500
        for c in range(connections):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for i in range(per_connection):
                conn.request("GET", f"/c{c}/{i}?%(s)s")
                resp = conn.getresponse()
                assert resp.status == 200 and resp.read() == b"ok"
            conn.close()
        hit_re = re.compile(rf'127\.0\.0\.1 - - {STAMP} "GET /c(\d)/(\d+)\?%\(s\)s HTTP/1\.1" 200 2')
        lines = wait_for_lines(access, hit_re.fullmatch, connections * per_connection)
    finally:
        terminate(proc)
        kill_processes_mentioning(log_sock)

    hits = [m for m in map(hit_re.fullmatch, lines) if m]
    assert len(hits) == connections * per_connection
    assert sorted((int(m[1]), int(m[2])) for m in hits) == [
        (c, i) for c in range(connections) for i in range(per_connection)
    ]
    infos = [line for line in lines if re.match(rf"\[{STAMP}\] INFO pid=\d+", line)]
    assert any(re.fullmatch(rf"\[{STAMP}\] INFO pid=\d+ - Initializing Mervane Master Server on .*", line)
               for line in infos), infos
    assert any(" worker=0 - " in line for line in infos), infos


CUT_APP = '''
def application(environ, start_response):
    # A body longer than the length it declares: the server cuts it there.
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "2")])
    return [b"okay"]
'''


def test_cut_response_is_named_at_error_and_counted_failed(mervane_cmd, short_dir):
    proc, port, access, error, log_sock = start_logged_server(mervane_cmd, short_dir, CUT_APP,
                                                              "--metrics-interval-ms", "200")
    try:
        wait_for_port(port, proc)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /cut/here?q=1 HTTP/1.1\r\nHost: t\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert data.endswith(b"\r\n\r\nok"), data  # cut at its length, then closed
        lines = wait_for_lines(error, lambda line: line.startswith("METRICS total_requests=1 "), 1)
    finally:
        terminate(proc)
        kill_processes_mentioning(log_sock)

    errors = [line for line in lines if " ERROR " in line]
    assert len(errors) == 1, lines
    assert re.fullmatch(rf"\[{STAMP}\] ERROR pid=\d+ worker=0 - Response to GET /cut/here: body longer than its "
                        r"Content-Length of 2 bytes, cut there; connection closed", errors[0]), errors
    metrics = next(line for line in lines if line.startswith("METRICS total_requests=1 "))
    assert " success_rate=0.0000 failure_rate=1.0000 " in metrics and " status_2xx=1 " in metrics, metrics
    assert re.search(rf'"GET /cut/here\?q=1 HTTP/1\.1" 200 2$', access.read_text(), re.M), access.read_text()
