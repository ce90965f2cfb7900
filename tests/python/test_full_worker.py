"""A worker at its max_connections: every client gets an answer (200, or 503 with the
MaxConnectionsReached body), and idle kept-alive connections make room for new clients."""

import http.client
import json
import os
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from e2e_support import free_port, terminate, wait_until

TESTS = Path(__file__).resolve().parent

# class, protocol, application, its directory, a path answered after the seconds in its query
CLASSES = [
    pytest.param("sync", "wsgi", "limits_app:application", TESTS / "wsgi_apps", "/slow?", id="sync"),
    pytest.param("async", "asgi", "raw_app:slow", TESTS / "asgi_apps", "/?", id="async"),
]


@pytest.fixture
def worker(mervane_cmd, tmp_path):
    started = []

    def start(worker_class, protocol, app, directory, max_connections):
        port = free_port()
        out = open(tmp_path / f"worker-{port}.log", "wb")
        proc = subprocess.Popen([*mervane_cmd, "run", app, "--worker-mode", "--worker-id", "0", "--worker-class",
                                 worker_class, "--protocol", protocol, "--port", str(port), "--max-connections",
                                 str(max_connections)], cwd=directory, stdout=out, stderr=subprocess.STDOUT)
        started.append((proc, out))
        assert wait_until(lambda: status_of(port, "/") == 200, 20, 0.05), (tmp_path / out.name).read_text()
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
    port, _ = worker(worker_class, protocol, app, directory, limit)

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

    idle = [kept_alive() for _ in range(limit)]
    # Every slot is held by a connection idle between requests: one of them goes for a new client.
    assert status_of(port, "/") == 200

    def closed(conn):
        conn.sock.settimeout(0.05)
        try:
            return conn.sock.recv(1) == b""
        except TimeoutError:
            return False

    assert wait_until(lambda: sum(closed(c) for c in idle) == 1, 5)
    for conn in idle:
        if not closed(conn):
            conn.sock.settimeout(10)
            conn.request("GET", "/")
            assert conn.getresponse().status == 200
        conn.close()
