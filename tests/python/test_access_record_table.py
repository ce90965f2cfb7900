"""End to end through the real server and its logger daemon: one access line per response, on every
protocol and for every body shape, with the body bytes sent as its size; METRICS counting them, a
response cut short as a failure; and an application's exception reported once."""

import os
import re
import signal
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from e2e_support import free_port, pids_with_arg, self_signed_cert, terminate, wait_until

HERE = Path(__file__).resolve().parent
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
FILE_SIZE = 50 * 1024 * 1024


@dataclass
class Served:
    proc: subprocess.Popen
    port: int
    access: Path
    error: Path
    log_sock: str

    def lines(self, path: Path) -> list[str]:
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def stop(self) -> tuple:
        out = terminate(self.proc)
        # The logger daemon ends once its master has gone; one that would not is ended here.
        for pid in pids_with_arg(self.log_sock):
            os.kill(pid, signal.SIGKILL)
        return out


def serve(mervane_cmd, short_dir: Path, apps: str, target: str, *options: str, logs: bool = True,
          env=None) -> Served:
    """One worker serving `target` from tests/python/`apps`, with a log socket of its own and, when
    `logs`, an access and an error log in short_dir; returns once the port accepts."""
    port = free_port()
    access, error = short_dir / "access.log", short_dir / "error.log"
    log_sock = str(short_dir / "log.sock")
    files = ["--access-log", str(access), "--error-log", str(error)] if logs else []
    proc = subprocess.Popen(
        [*mervane_cmd, "run", target, "--host", "127.0.0.1", "--port", str(port), "-w", "1", *files, *options,
         "--control-socket", str(short_dir / "control.sock")],
        cwd=HERE / apps, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "MERVANE_LOG_SOCKET": log_sock, **(env or {})})
    served = Served(proc, port, access, error, log_sock)

    def accepts():  # without a request, which the records would count
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    if not wait_until(lambda: proc.poll() is not None or accepts(), 30) or proc.poll() is not None:
        raise AssertionError(f"the server did not start: {served.stop()}")
    return served


# --- the table: protocol x body shape -------------------------------------------------------------

PROTOCOLS = [
    # apps, target, server options, curl options, scheme, version in the access line, the client of
    # the 20 requests of one connection (curl 7.88 sends no second request on an HTTP/2 connection)
    pytest.param("wsgi_apps", "access_app:application", [], ["--http1.1"], "http", "HTTP/1.1", "curl",
                 id="http1-sync"),
    pytest.param("asgi_apps", "access_app:app", ["-C", "async", "-i", "asgi"], ["--http1.1"], "http", "HTTP/1.1",
                 "curl", id="http1-async"),
    pytest.param("asgi_apps", "access_app:app", ["-C", "async", "-i", "asgi", "--h2c"], ["--http2-prior-knowledge"],
                 "http", "HTTP/2.0", "nghttp", id="h2c"),
    pytest.param("asgi_apps", "access_app:app", ["-C", "async", "-i", "asgi", "--ssl-enabled"], ["-k", "--http2"],
                 "https", "HTTP/2.0", "nghttp", id="h2-tls"),
]


@dataclass
class Shape:
    path: str
    size: int | None  # None: whatever went out before the client left, more than nothing
    cut: bool
    requests: int = 1
    curl: tuple = ()
    h2_size: int | None = None  # when HTTP/2 sends another size


SHAPES = [
    # 20 over one connection, as a browser would send them.
    Shape("/one", 11, False, requests=20),
    Shape("/two", 11, False),  # two blocks of 6 and 5 bytes
    Shape("/file", FILE_SIZE, False),
    Shape("/stream", None, True, curl=("--max-time", "0.5")),  # the client leaves after 0.5 s
    # 11 bytes of the 20 its Content-Length says: HTTP/1 sends them and closes; HTTP/2 resets the
    # stream, and what was still queued for it (all of it) never goes out.
    Shape("/short", 11, True, h2_size=0),
]


@pytest.mark.parametrize("apps,target,options,curl_options,scheme,version,burst", PROTOCOLS)
def test_every_response_is_one_access_line_and_counted(mervane_cmd, short_dir, apps, target, options, curl_options,
                                                       scheme, version, burst):
    (short_dir / "big.bin").write_bytes(os.urandom(1 << 20) * (FILE_SIZE >> 20))
    if "--ssl-enabled" in options:
        cert, key = self_signed_cert(short_dir)
        options = [*options, "--ssl-certfile", cert, "--ssl-keyfile", key]
    served = serve(mervane_cmd, short_dir, apps, target, *options, "--metrics-interval-ms", "200",
                   env={"ACCESS_FILE": str(short_dir / "big.bin")})
    try:
        base = f"{scheme}://127.0.0.1:{served.port}"
        for shape in SHAPES:
            urls = [f"{base}{shape.path}?n={i}" for i in range(shape.requests)]
            client = ["curl", "-s", "-o", "/dev/null", *curl_options, *shape.curl]
            if len(urls) > 1 and burst == "nghttp":
                client = ["nghttp", "-n"]
            subprocess.run([*client, *urls], stdout=subprocess.DEVNULL, timeout=60)
        total = sum(shape.requests for shape in SHAPES)
        metrics = wait_until(lambda: [line for line in served.lines(served.error)
                                      if line.startswith(f"METRICS total_requests={total} ")], 30)
        access = served.lines(served.access)
    finally:
        served.stop()

    hit = re.compile(rf'127\.0\.0\.1 - - {STAMP} "GET (/\w+)\?n=(\d+) {re.escape(version)}" (\d+) (\d+)')
    hits = [m for m in map(hit.fullmatch, access) if m]
    assert len(hits) == total, access  # nothing besides, nothing twice (the start-up lines aside)
    for shape in SHAPES:
        mine = [m for m in hits if m[1] == shape.path]
        assert sorted(int(m[2]) for m in mine) == list(range(shape.requests)), (shape, access)
        size = shape.h2_size if version == "HTTP/2.0" and shape.h2_size is not None else shape.size
        for m in mine:
            assert m[3] == "200", (shape, m[0])
            sent = int(m[4])
            assert sent == size if size is not None else sent > 0, (shape, m[0])
    assert metrics, served.lines(served.error)
    failures = sum(shape.requests for shape in SHAPES if shape.cut)
    assert f" failure_rate={failures / total:.4f} " in metrics[-1], metrics[-1]
    assert f" status_2xx={total} status_3xx=0 status_4xx=0 status_5xx=0" in metrics[-1], metrics[-1]


# --- an application's exception: reported once --------------------------------------------------

REPORT = re.compile(r"Application error in GET /(raw|starlette): Python error: KeyError: 'db'\n"
                    r"Traceback \(most recent call last\):\n(?:  .*\n)+KeyError: 'db'")


@pytest.mark.parametrize("scheduler", ["task", "callback"])
@pytest.mark.parametrize("log_option", [None, "-l", "--access-log"], ids=["no-log", "log-stdout", "access-log-only"])
def test_an_exception_after_the_answer_is_reported_once(mervane_cmd, short_dir, scheduler, log_option):
    # Starlette's error middleware, like this bare application, answers 500 and raises again: the
    # server reports it once, naming the request, with its traceback; asyncio never reports it.
    option = {None: [], "-l": ["-l"], "--access-log": ["--access-log", str(short_dir / "access.log")]}[log_option]
    served = serve(mervane_cmd, short_dir, "asgi_apps", "error_report_app:app", "-C", "async", "-i", "asgi",
                   "--asgi-scheduler", scheduler, *option, logs=False)
    try:
        for path in ("/raw", "/starlette"):
            r = subprocess.run(["curl", "-s", "-w", " %{http_code}", f"http://127.0.0.1:{served.port}{path}"],
                               capture_output=True, timeout=30)
            assert r.stdout == b"Internal Server Error 500", r.stdout
    finally:
        stdout, stderr = (b.decode(errors="replace") for b in served.stop())
    # With -l the report comes through the logger daemon to standard output; otherwise its ERROR
    # line has no place to go (no error log), and standard error is the place.
    shown, other = (stdout, stderr) if log_option == "-l" else (stderr, stdout)
    found = sorted(m[1] for m in REPORT.finditer(shown))
    assert found == ["raw", "starlette"], shown
    assert shown.count("KeyError: 'db'\n") == 4, shown  # each report: its line and its traceback's last
    if log_option == "-l":
        assert len(re.findall(rf"\[{STAMP}\] ERROR pid=\d+ worker=0 - Application error in GET /", shown)) == 2, shown
    assert "Application error" not in other and "KeyError" not in other, other
    assert "never retrieved" not in stdout + stderr
