"""How a worker stops with clients connected, on both worker classes, through real worker processes:
a worker with a master takes one stop however many signals come, a worker alone cuts its stop
short on a second signal; the requests already received are answered, pipelined ones included, a
head or TLS handshake that came in part does not hold the stop, and every connection ends with a
FIN, never a reset.

Some of these tests play the master themselves (ManagedWorker): the worker inherits its listening
socket and notice channel from this process."""

import os
import signal
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from e2e_support import LogSocket, answers_200, free_port, self_signed_cert, wait_until
from test_worker_lifecycle import master  # noqa: F401 (a fixture)

HERE = Path(__file__).resolve().parent
APPS = {
    "sync": ["lifecycle_app:wsgi"],
    "async": ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"],
}
GET = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"


class Conn:
    """A client connection that reads responses framed by content-length."""

    def __init__(self, port: int, timeout: float = 10) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def _more(self) -> None:
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buf += data

    def response(self) -> tuple[int, dict, bytes]:
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict((k.lower(), v.strip()) for k, v in (line.split(":", 1) for line in lines[1:]))
        length = int(headers.get("content-length", 0))
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), headers, body

    def closed(self) -> bool:
        """Whether the server ended the connection with a FIN (a reset raises) and nothing more."""
        return self.sock.recv(65536) == b"" and not self.buf


class ManagedWorker:
    """One worker process with this test process as its master: the worker inherits the listening
    socket (held here too, as a master holds its slots' sockets) and the notice channel."""

    def __init__(self, mervane_cmd, directory: Path, worker_class: str, *extra: str) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.notices, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log = LogSocket(directory / "log.sock")
        self.out = directory / "worker.out"
        env = dict(os.environ, MERVANE_LOG_SOCKET=self.log.path, MERVANE_MASTER_PID=str(os.getpid()),
                   MERVANE_LISTEN_FD=str(self.listener.fileno()), MERVANE_NOTIFY_FD=str(theirs.fileno()))
        args = [*mervane_cmd, "run", *APPS[worker_class], "--worker-mode", "--worker-id", "0", "--host", "127.0.0.1",
                "--port", str(self.port), "--no-metrics-workers-enabled", "--log-stdout", *extra]
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(args, cwd=HERE, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         pass_fds=(self.listener.fileno(), theirs.fileno()))
        theirs.close()
        self.notices.settimeout(30)
        notice = self.notices.recv(4096)
        assert notice.startswith(b"ready "), (notice, self.output())

    def output(self) -> str:
        return self.out.read_text(errors="replace") + self.log.received.decode(errors="replace")

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.listener.close()
        self.notices.close()


@pytest.fixture
def managed(mervane_cmd, short_dir):
    started = []

    def start(worker_class: str, *extra: str) -> ManagedWorker:
        w = ManagedWorker(mervane_cmd, short_dir, worker_class, *extra)
        started.append(w)
        return w

    yield start
    for w in started:
        w.close()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_worker_with_a_master_takes_one_stop_however_often_it_is_signalled(managed, worker_class, tmp_path):
    # systemctl and a terminal signal the whole process group: the worker hears the stop from the
    # master and from elsewhere, and counting them twice would cut the request in flight short.
    w = managed(worker_class, "--timeout", "30", "--sync-handler-threads", "2")
    # A replacement that the master did not send changes nothing either.
    subprocess.run([sys.executable, "-c", f"import os, signal; os.kill({w.proc.pid}, signal.SIGUSR2)"], check=True)
    assert w.log.saw("Ignored SIGUSR2 from PID"), w.output()
    marker = tmp_path / "in-flight"
    conn = Conn(w.port, timeout=30)
    conn.sock.sendall(f"GET /?2,{marker} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    assert wait_until(marker.exists, 20), w.output()
    for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        os.kill(w.proc.pid, signo)
    assert conn.response()[0] == 200, w.output()
    assert w.proc.wait(10) == 0, w.output()
    assert "ignored (the stop is under way)" in w.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_second_signal_cuts_a_lone_workers_wait_short(mervane_cmd, short_dir, worker_class, tmp_path):
    # A worker run without a master has nobody to end its stop early but its own second signal.
    log = LogSocket(short_dir / "log.sock")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k != "MERVANE_MASTER_PID"}
    env["MERVANE_LOG_SOCKET"] = log.path
    proc = subprocess.Popen([*mervane_cmd, "run", *APPS[worker_class], "--worker-mode", "--worker-id", "0", "--port",
                             str(port), "--timeout", "60", "--no-metrics-workers-enabled", "--log-stdout"],
                            cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: answers_200(port, 1), 30)
        marker = tmp_path / "in-flight"
        conn = Conn(port, timeout=60)
        conn.sock.sendall(f"GET /?30,{marker} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        assert wait_until(marker.exists, 20)
        proc.send_signal(signal.SIGTERM)
        # Two signals sent at once may arrive as one: the second goes once the first is taken.
        assert log.saw("Received SIGTERM")
        proc.send_signal(signal.SIGINT)
        proc.wait(10)  # (a worker its deadline had to end says so in its exit status)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("look-before-close-tls"))


def client_hello() -> bytes:
    """The first flight of a TLS client, as a browser would send it."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def stop_within(proc, seconds: float) -> None:
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 0
    assert time.monotonic() - started < seconds


@pytest.mark.parametrize("transport", ["plain", "tls"])
@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_head_or_handshake_sent_in_part_does_not_hold_a_stop(master, certs, worker_class, transport):  # noqa: F811
    tls_args = ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if transport == "tls" else []
    m = master(worker_class, "-w", "1", "--timeout", "30", "--keepalive", "30", *tls_args)
    if transport == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        probe = lambda: ctx.wrap_socket(socket.create_connection(("127.0.0.1", m.port), timeout=2))  # noqa: E731
        assert wait_until(lambda: _tls_serving(probe), 30), m.output()
        hello = client_hello()
        partial = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        partial.sendall(hello[: len(hello) // 2])
        silent = [partial]
    else:
        assert wait_until(m.serving, 30), m.output()
        # One kept-alive connection that has begun its next request, one new that has begun its first.
        kept = Conn(m.port)
        kept.sock.sendall(GET)
        assert kept.response()[0] == 200
        kept.sock.sendall(b"GET / HTTP/1.1\r\nHost:")
        fresh = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        fresh.sendall(b"GET /?0 HTTP/1.1\r\nHo")
        silent = [kept.sock, fresh]
    stop_within(m.proc, 3)  # not worker_timeout (30 s); 2 s when the machine is not loaded
    for s in silent:
        assert s.recv(65536) == b"", "closed with a FIN, unanswered"


def _tls_serving(connect) -> bool:
    try:
        with connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_requests_pipelined_behind_one_in_flight_are_answered_at_a_stop(master, worker_class, tmp_path):  # noqa: F811
    m = master(worker_class, "-w", "1", "--timeout", "30")
    assert wait_until(m.serving, 30), m.output()
    marker = tmp_path / "in-flight"
    conn = Conn(m.port, timeout=30)
    conn.sock.sendall(f"GET /?1,{marker} HTTP/1.1\r\nHost: t\r\n\r\n".encode() + GET * 3)
    assert wait_until(marker.exists, 20), m.output()
    m.proc.send_signal(signal.SIGTERM)
    answers = [conn.response() for _ in range(4)]
    assert [status for status, _, _ in answers] == [200] * 4, m.output()
    assert [headers.get("connection") for _, headers, _ in answers][-1] == "close"
    assert conn.closed()
    assert m.proc.wait(20) == 0, m.output()
