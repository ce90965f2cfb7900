"""How a worker ends with clients connected, on both worker classes, through real worker processes.

A replaced worker (its master's SIGUSR2) stops accepting, leaves the clients still queued on its
socket to its successor, answers the next request of each kept-alive connection with
"connection: close", closes the idle ones at their keep-alive time-out, and then ends; a worker
with a master takes one stop however many signals come. At a stop, the requests already received
are answered, pipelined ones included, and a head or TLS handshake that came in part does not hold
the stop. Every connection ends with a FIN, never a reset.

Some of these tests play the master themselves (ManagedWorker): the worker inherits its listening
socket and notice channel from this process and takes SIGUSR2 from it alone."""

import ctypes
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from e2e_support import LogSocket, answers_200, free_port, self_signed_cert, wait_until
from test_graceful_stop import frames_until_closed, raw_http2
from test_http2_abuse import GOAWAY
from test_worker_lifecycle import master  # noqa: F401 (a fixture)

HERE = Path(__file__).resolve().parent
APPS = {
    "sync": ["lifecycle_app:wsgi"],
    "async": ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"],
}
GET = b"GET / HTTP/1.1\r\nHost: t\r\n\r\n"


def sigqueue(pid: int, signo: int, value: int) -> None:
    """sigqueue(3): a signal with a value, as a master replaces its worker (Python's own
    signal.pthread_sigqueue reaches only threads of this process)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sigqueue.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]  # union sigval: one register
    if libc.sigqueue(pid, signo, value) != 0:
        raise OSError(ctypes.get_errno(), "sigqueue")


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
    socket (held here too, as a master holds its slots' sockets, so this process can play the
    successor by accepting on it) and the notice channel, and takes SIGUSR2 from this process."""

    def __init__(self, mervane_cmd, directory: Path, worker_class: str, *extra: str, before=None) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        if before:
            before(self.listener)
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

    def replace(self, successor: bool) -> None:
        sigqueue(self.proc.pid, signal.SIGUSR2, 1 if successor else 0)

    def accept_as_successor(self) -> socket.socket:
        self.listener.settimeout(10)
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        return conn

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

    def start(worker_class: str, *extra: str, before=None) -> ManagedWorker:
        w = ManagedWorker(mervane_cmd, short_dir, worker_class, *extra, before=before)
        started.append(w)
        return w

    yield start
    for w in started:
        w.close()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_replaced_worker_finishes_its_kept_connections_and_leaves_newcomers_to_its_successor(
        managed, worker_class):
    w = managed(worker_class, "--keepalive", "2", "--timeout", "30")
    kept, idle = Conn(w.port), Conn(w.port)
    for c in (kept, idle):
        c.sock.sendall(GET)
        assert c.response()[1].get("connection") != "close"
    w.replace(successor=True)
    assert w.log.saw("No longer accepting (replaced)"), w.output()
    # A client that comes now waits on the socket for the successor (played here).
    newcomer = Conn(w.port)
    newcomer.sock.sendall(GET)
    assert w.accept_as_successor().recv(65536).startswith(b"GET / HTTP/1.1"), w.output()
    # The kept connection's next request is answered, and the connection closed after it.
    kept.sock.sendall(GET)
    status, headers, body = kept.response()
    assert (status, headers.get("connection"), body) == (200, "close", str(w.proc.pid).encode())
    assert kept.closed()
    # The idle one ends at its keep-alive time-out, and the worker with it.
    assert idle.closed(), w.output()
    assert w.proc.wait(10) == 0, w.output()


def test_a_client_left_on_the_socket_by_a_worker_that_let_go_of_it_is_served(managed):
    # A new client wakes one of the processes that wait on the socket exclusively, as the sync
    # worker's threads do (the async worker's runtime waits as every one else does, and hears of
    # every client). When that one lets go of the socket without taking the client (a replaced
    # worker leaves the clients queued there to its successor), the successor must still find it.
    # This process plays the replaced worker: it waits on the socket before the worker does, so
    # the client's wake-up is its own.
    poller = select.epoll()
    waiting = threading.Event()
    woken = threading.Event()

    def wait():
        waiting.native_id = threading.get_native_id()
        waiting.set()
        poller.poll(30)
        woken.set()

    def wait_first(listener):
        poller.register(listener.fileno(), select.EPOLLIN | select.EPOLLEXCLUSIVE)
        threading.Thread(target=wait, daemon=True).start()

    w = managed("sync", before=wait_first)
    assert waiting.wait(10)
    in_epoll = lambda: "epoll" in Path(f"/proc/self/task/{waiting.native_id}/wchan").read_text()  # noqa: E731
    assert wait_until(in_epoll, 10)
    client = Conn(w.port)
    client.sock.sendall(GET)
    assert woken.wait(10), "the wake-up went to this process"
    poller.close()  # let go, without taking the client
    assert client.response()[0] == 200, w.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_worker_retired_without_a_successor_serves_the_clients_queued_on_its_socket(managed, worker_class):
    w = managed(worker_class, "--keepalive", "1")
    os.kill(w.proc.pid, signal.SIGSTOP)  # nothing is accepted while the clients queue up
    try:
        queued = [Conn(w.port) for _ in range(3)]
        for c in queued:
            c.sock.sendall(GET)
        w.replace(successor=False)
    finally:
        os.kill(w.proc.pid, signal.SIGCONT)
    # (One the worker took before it heard of its retirement is closed at its keep-alive time-out.)
    for c in queued:
        assert c.response()[0] == 200, w.output()
        assert c.closed()
    assert w.proc.wait(10) == 0, w.output()


def test_a_replaced_worker_sends_goaway_to_its_http2_connections(managed):
    w = managed("async", "--h2c", "--timeout", "30")
    sock = raw_http2(w.port, tls=False)
    # The worker's SETTINGS, whole: it serves the connection.
    head = sock.recv(9, socket.MSG_WAITALL)
    assert len(head) == 9 and len(sock.recv(int.from_bytes(head[:3], "big"), socket.MSG_WAITALL)) == int.from_bytes(
        head[:3], "big")
    w.replace(successor=True)
    kinds = [kind for kind, _, _, _ in frames_until_closed(sock)]
    assert GOAWAY in kinds, kinds
    assert w.proc.wait(10) == 0, w.output()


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


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_kept_alive_clients_lose_no_request_when_their_worker_is_replaced(managed, worker_class):
    # Clients that send as fast as they are answered meet the replacement at every point of their
    # exchange: each request is answered (by the worker, or by the successor played here, which
    # answers every connection the worker left on the socket), and no connection is reset.
    w = managed(worker_class, "--keepalive", "5")
    answered, errors = [], []

    def client():
        conn = Conn(w.port)
        try:
            for _ in range(200):
                conn.sock.sendall(GET)
                status, headers, _ = conn.response()
                answered.append(status)
                if headers.get("connection") == "close":
                    assert conn.closed()
                    conn = Conn(w.port)
        except (OSError, AssertionError) as e:
            errors.append(repr(e))

    def successor(done):
        w.listener.settimeout(0.2)
        while not done.is_set():
            try:
                conn, _ = w.listener.accept()
            except (TimeoutError, BlockingIOError):
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if not data:
                    continue
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 9\r\nconnection: close\r\n\r\nsuccessor")
                conn.shutdown(socket.SHUT_WR)

    done = threading.Event()
    with ThreadPoolExecutor(9) as pool:
        clients = [pool.submit(client) for _ in range(8)]
        assert wait_until(lambda: len(answered) > 100, 20), w.output()
        w.replace(successor=True)
        pool.submit(successor, done)
        try:
            for c in clients:
                c.result(120)
        finally:
            done.set()
    assert not errors, (errors, w.output())
    assert answered == [200] * len(answered) and len(answered) == 8 * 200
