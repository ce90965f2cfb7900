"""A request that a stop's deadline cuts is named, through the real server, on both worker classes,
over HTTP/1 and HTTP/2, whether its handler blocks, awaits or blocks the event loop: the worker
logs a WARN line for it with how long it ran, gives a response that had started its access line,
and exits with status 124, which its master reports as forced; a replaced worker does the same at
its replacement's deadline. `-t 2` throughout; the requests would take 30 s."""

import re
import signal
import socket
import subprocess
from pathlib import Path

import hpack
import pytest

from e2e_support import answers_200, end_group, free_port, wait_until, when_listening
from test_graceful_stop import raw_http2
from test_http2_abuse import END_HEADERS, END_STREAM, HEADERS, frame

from mervane import ControlClient

HERE = Path(__file__).resolve().parent
ASYNC = ["-C", "async", "-i", "asgi"]
CUT = "[Worker 0] Request cut at the end of the stop's worker_timeout: GET {path} (ran {ran} s)"
FORCED = re.compile(r"\] Worker 0 \(PID \d+\) was forced to exit at the end of its stop's worker_timeout "
                    r"\(exit status: 124\)")


class Server:
    """A master of the console command on cut_app, with one worker and `-t 2`, in a process group
    of its own; its access log gets the INFO and WARN lines too."""

    def __init__(self, mervane_cmd, directory: Path, app: list[str], *extra: str):
        self.directory = directory
        self.port = free_port()
        self.control = str(directory / "c.sock")
        self.log = directory / "access.log"
        self.out = directory / "master.out"
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", *app, "-p", str(self.port), "-w", "1", "-t", "2", "--control-socket",
                 self.control, "--access-log", str(self.log), *extra],
                cwd=HERE, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def text(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def output(self) -> str:
        return self.out.read_text(errors="replace") + "\n--- log ---\n" + self.text()

    def cut_line(self, path: str) -> str | None:
        """The WARN line that names the request to `path` as cut, once it is there."""
        pattern = re.escape(CUT.format(path=path, ran="@")).replace("@", r"(\d+\.\d)")
        match = re.search(pattern, self.text())
        return match and match.group(0)

    def request(self, path: str, protocol: str) -> socket.socket:
        """Sends `GET {path}?s=30&marker=...` and returns its connection (left open) once the
        application runs it."""
        marker = self.directory / f"in-flight{path.replace('/', '-')}"
        target = f"{path}?s=30&marker={marker}"
        if protocol == "http1":
            conn = socket.create_connection(("127.0.0.1", self.port), timeout=20)
            conn.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        else:
            conn = raw_http2(self.port, False)
            head = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":path", target),
                                           (":authority", "t")])
            conn.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, head))
        assert wait_until(marker.exists, 20), self.output()
        return conn


@pytest.fixture
def server(mervane_cmd, tmp_path):
    """start(app, *extra) -> a Server that answers; every one is ended after the test."""
    started = []

    def start(app: list[str], *extra: str) -> Server:
        directory = tmp_path / f"server-{len(started)}"
        directory.mkdir()
        s = Server(mervane_cmd, directory, app, *extra)
        started.append(s)
        assert wait_until(lambda: answers_200(s.port), 30), s.output()
        return s

    yield start
    for s in started:
        end_group(s.proc)


# worker class and handler kind: (the application and its options, the protocol of the request)
HANDLERS = {
    "sync-blocking-wsgi": (["cut_app:wsgi"], "http1"),
    "async-awaiting-asgi": (["cut_app:asgi", *ASYNC], "http1"),
    "async-loop-blocking-asgi": (["cut_app:asgi_blocking", *ASYNC], "http1"),
    "async-http2-awaiting-asgi": (["cut_app:asgi", *ASYNC, "--h2c"], "h2c"),
}


@pytest.mark.parametrize("handler", HANDLERS)
def test_a_request_cut_at_the_stops_deadline_is_named(server, handler):
    app, protocol = HANDLERS[handler]
    s = server(app)
    conn = s.request("/sleep", protocol)
    s.proc.send_signal(signal.SIGTERM)
    line = wait_until(lambda: s.cut_line("/sleep"), 20)
    assert line, s.output()
    assert 2.0 <= float(re.search(r"ran (\S+) s", line).group(1)) < 10, line
    assert s.proc.wait(20) == 0, s.output()
    conn.close()
    assert wait_until(lambda: FORCED.search(s.text()), 10), s.output()
    log = s.text()
    assert "GET /sleep" not in log.replace(line, ""), "no response, so no access line: " + log
    # The master's summary follows the worker's word.
    stopped = "[Master] Mervane Server stopped: 1 request was cut at the end of worker_timeout"
    assert wait_until(lambda: stopped in s.text(), 10), s.output()
    assert "stopped gracefully" not in s.text(), s.output()


# A response that had started when it was cut: its access line, with the part of its body that
# went out.
STREAMS = {
    "sync-http1": (["cut_app:wsgi"], "http1", "HTTP/1.1"),
    "async-http1": (["cut_app:asgi", *ASYNC], "http1", "HTTP/1.1"),
    "async-http2": (["cut_app:asgi", *ASYNC, "--h2c"], "h2c", "HTTP/2.0"),
}


@pytest.mark.parametrize("stream", STREAMS)
def test_a_response_cut_at_the_stops_deadline_gets_its_access_line(server, stream):
    app, protocol, version = STREAMS[stream]
    s = server(app)
    conn = s.request("/stream", protocol)
    received = b""
    while b"part" not in received:
        chunk = conn.recv(65536)
        assert chunk, s.output()
        received += chunk
    s.proc.send_signal(signal.SIGTERM)
    assert wait_until(lambda: s.cut_line("/stream"), 20), s.output()
    assert s.proc.wait(20) == 0, s.output()
    conn.close()
    access = rf'"GET /stream\?s=30&marker=[^ ]+ {re.escape(version)}" 200 4$'
    assert len(re.findall(access, s.text(), re.M)) == 1, s.output()


@pytest.mark.parametrize("app", [["cut_app:wsgi"], ["cut_app:asgi", *ASYNC]], ids=["sync", "async"])
def test_a_request_cut_at_the_replacements_deadline_is_named(server, app):
    s = server(app)
    conn = s.request("/sleep", "http1")
    client = when_listening(lambda: ControlClient(s.control))
    assert client.restart_worker(None, True) == "restart scheduled for 1 workers"
    assert wait_until(lambda: s.cut_line("/sleep"), 30), s.output()
    assert wait_until(lambda: FORCED.search(s.text()), 10), s.output()
    assert answers_200(s.port), "the successor serves"
    conn.close()
