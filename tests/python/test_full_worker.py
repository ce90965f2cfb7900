"""A worker at its max_connections: every client gets an answer (200, or 503 with the
MaxConnectionsReached body), and idle connections make room for new clients: kept-alive HTTP/1
ones and HTTP/2 ones with no stream open, the longest idle first. Idle HTTP/2 connections also end
at the keep-alive time-out, as HTTP/1 ones do."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from e2e_support import free_port, self_signed_cert, terminate, wait_until
from test_http2_flow_control import H2Client, answers_h2

TESTS = Path(__file__).resolve().parent

# class, protocol, application, its directory, a path answered after the seconds in its query
CLASSES = [
    pytest.param("sync", "wsgi", "limits_app:application", TESTS / "wsgi_apps", "/slow?", id="sync"),
    pytest.param("async", "asgi", "raw_app:slow", TESTS / "asgi_apps", "/?", id="async"),
]


@pytest.fixture
def worker(mervane_cmd, tmp_path):
    started = []

    def start(worker_class, protocol, app, directory, max_connections, *more, ready=None):
        port = free_port()
        out = open(tmp_path / f"worker-{port}.log", "wb")
        proc = subprocess.Popen([*mervane_cmd, "run", app, "--worker-mode", "--worker-id", "0", "--worker-class",
                                 worker_class, "--protocol", protocol, "--port", str(port), "--max-connections",
                                 str(max_connections), *more], cwd=directory, stdout=out, stderr=subprocess.STDOUT)
        started.append((proc, out))
        ready = ready or (lambda p: status_of(p, "/") == 200)
        assert wait_until(lambda: ready(port), 20, 0.05), (tmp_path / out.name).read_text()
        return port, proc.pid

    yield start
    for proc, out in started:
        terminate(proc, timeout=10)
        out.close()


def status_of(port, path, timeout=10.0):
    """The status of a GET on a new connection, or None when the connection ends unanswered."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        return response.status
    except OSError:
        return None
    finally:
        conn.close()


def sockets_of(pid):
    """How many TCP sockets the process holds (every socket but its Unix ones)."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            inodes |= {line.split()[9] for line in f.readlines()[1:]}
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        count += target.startswith("socket:[") and target[8:-1] in inodes
    return count


def answer(port, path):
    """One request on a new connection (Connection: close): the whole reply, b"" when none came."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        pass
    return data


@pytest.mark.parametrize("worker_class, protocol, app, directory, slow", CLASSES)
def test_every_client_of_a_full_worker_is_answered(worker, worker_class, protocol, app, directory, slow):
    limit = 8
    port, pid = worker(worker_class, protocol, app, directory, limit)
    threads_before = len(os.listdir(f"/proc/{pid}/task"))
    replies = [b""] * (3 * limit)
    start = threading.Barrier(len(replies))

    def client(i):
        start.wait(10)
        replies[i] = answer(port, slow + "0.5")

    threads = [threading.Thread(target=client, args=(i,)) for i in range(len(replies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    statuses = [r.split(b" ", 2)[1] if r.startswith(b"HTTP/1.1 ") else r for r in replies]
    assert set(statuses) <= {b"200", b"503"}, statuses
    assert statuses.count(b"200") >= limit and b"503" in statuses, statuses

    refused = replies[statuses.index(b"503")]
    head, body = refused.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
    assert b"\r\nconnection: close" in head.lower() and b"\r\ncontent-type: application/json" in head.lower()
    assert json.loads(body) == {"error": f"Max connections reached: {limit}"}
    # Full no longer: served again. Refusing took one thread, and let go of every socket.
    assert wait_until(lambda: status_of(port, "/") == 200, 10, 0.05)
    assert len(os.listdir(f"/proc/{pid}/task")) <= threads_before + 1
    assert wait_until(lambda: sockets_of(pid) <= 1, 10), sockets_of(pid)  # the listener alone


@pytest.mark.parametrize("worker_class, protocol, app, directory, slow", CLASSES)
def test_idle_kept_alive_connections_make_room(worker, worker_class, protocol, app, directory, slow):
    limit = 3
    # A keep-alive time-out longer than the test, so that only the eviction closes a connection.
    port, _ = worker(worker_class, protocol, app, directory, limit, "--keepalive", "120")

    def kept_alive():
        # Retried while the readiness probe's connection may still hold a slot.
        def opened():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("GET", "/")
                response = conn.getresponse()
                response.read()
                if response.status == 200:
                    return conn
            except OSError:
                pass
            conn.close()
            return None
        conn = wait_until(opened, 10, 0.05)
        assert conn
        return conn

    def closed(conn):
        conn.sock.settimeout(0.05)
        try:
            return conn.sock.recv(1) == b""
        except TimeoutError:
            return False

    idle = []

    def filled():
        # The readiness probe's connection may still hold a slot for a moment, and one of ours
        # opened meanwhile makes room by closing another: open more until all of them stay open.
        idle[:] = [c for c in idle if not closed(c)]
        while len(idle) < limit:
            idle.append(kept_alive())
        return not any(closed(c) for c in idle)

    assert wait_until(filled, 10)
    # Every slot is held by a connection idle between requests: one of them goes for a new client.
    assert status_of(port, "/") == 200

    assert wait_until(lambda: sum(closed(c) for c in idle) == 1, 5)
    for conn in idle:
        if not closed(conn):
            conn.sock.settimeout(10)
            conn.request("GET", "/")
            assert conn.getresponse().status == 200
        conn.close()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("full-worker-tls"))


def client_socket(port, tls, alpn):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if not tls:
        return sock
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.set_alpn_protocols([alpn])
    return ctx.wrap_socket(sock, server_hostname="localhost")


class IdleHttp1:
    """A kept-alive HTTP/1.1 connection, idle after one request."""

    def __init__(self, port, tls):
        self.sock = client_socket(port, tls, "http/1.1")
        assert self.ask()

    def ask(self):
        self.sock.settimeout(10)
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"slow"):
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            data += chunk
        return data.startswith(b"HTTP/1.1 200 ")

    def closed(self):
        """Whether the server has closed the connection: it says nothing before."""
        self.sock.settimeout(0.05)
        try:
            return self.sock.recv(1) == b""
        except (TimeoutError, ssl.SSLWantReadError):
            return False
        except OSError:
            return True

    def close(self):
        self.sock.close()


class IdleHttp2:
    """An HTTP/2 connection with no stream open, after one request."""

    def __init__(self, port, tls):
        self.client = H2Client(port, tls)
        assert self.ask()

    def ask(self):
        return self.client.response(self.client.request("GET", "/"))[0] == b"200"

    def closed(self):
        return not self.client.pump(timeout=0.05)

    def close(self):
        self.client.close()


ASYNC_APP = ("async", "asgi", "raw_app:slow", TESTS / "asgi_apps")


@pytest.mark.parametrize("transport, idle_kinds", [
    pytest.param("h2c", "2222", id="h2c-all-http2"),
    pytest.param("h2c", "2112", id="h2c-http2-oldest"),
    pytest.param("h2c", "1222", id="h2c-http1-oldest"),
    pytest.param("tls", "2222", id="tls-all-http2"),
    pytest.param("tls", "2112", id="tls-http2-oldest"),
])
def test_idle_http2_connections_make_room_with_http1_ones(worker, certs, transport, idle_kinds):
    # One runtime thread, so that its one list orders every idle connection. The worker is full of
    # idle ones: the longest idle (HTTP/2: with a GOAWAY first) goes for a new client.
    tls = transport == "tls"
    more = ["--async-worker-threads", "1", "--keepalive", "120"]
    more += ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if tls else ["--h2c"]
    limit = len(idle_kinds)
    port, pid = worker(*ASYNC_APP, limit, *more, ready=lambda p: answers_h2(p, tls))
    assert wait_until(lambda: sockets_of(pid) <= 1, 10)  # the readiness probe's slot is free again
    idle = [(IdleHttp2 if kind == "2" else IdleHttp1)(port, tls) for kind in idle_kinds]
    try:
        newcomer = H2Client(port, tls)
        assert newcomer.response(newcomer.request("GET", "/"))[0] == b"200"
        newcomer.close()
        oldest = idle[0]
        assert wait_until(oldest.closed, 10)
        if isinstance(oldest, IdleHttp2):
            assert oldest.client.goaway == 0 and oldest.client.endings == [("end", 1), ("goaway", 1)]
        for other in idle[1:]:
            assert not other.closed()
            assert other.ask()
    finally:
        for conn in idle:
            conn.close()


@pytest.mark.parametrize("worker_class, protocol, app, directory, transport", [
    pytest.param(*ASYNC_APP, "h2c", id="async-h2c"),
    pytest.param(*ASYNC_APP, "tls", id="async-tls"),
    pytest.param("sync", "wsgi", "limits_app:application", TESTS / "wsgi_apps", "h2c", id="sync-h2c"),
])
def test_an_idle_http2_connection_ends_at_the_keep_alive_time_out(worker, certs, worker_class, protocol, app,
                                                                  directory, transport):
    tls = transport == "tls"
    more = ["--keepalive", "2"]
    more += ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if tls else ["--h2c"]
    port, _ = worker(worker_class, protocol, app, directory, 100, *more, ready=lambda p: answers_h2(p, tls))
    c = H2Client(port, tls)
    try:
        # A stream answered now and then holds the connection; once none is open, it ends after
        # the keep-alive time-out with a GOAWAY naming the last stream it served.
        assert c.response(c.request("GET", "/"))[0] == b"200"
        assert c.response(c.request("GET", "/"))[0] == b"200"
        answered = time.monotonic()
        while c.pump(timeout=10):
            pass
        ended = time.monotonic() - answered
        assert c.goaway == 0 and c.endings[-1] == ("goaway", 3), c.endings
        assert 1.5 < ended < 4, ended
    finally:
        c.close()
