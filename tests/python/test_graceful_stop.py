"""How a server stops and restarts its workers with clients connected, through the real server on
both worker classes: a stop closes the connections that have nothing in flight at once (HTTP/2
ones after a GOAWAY), finishes what is in flight, and ends at worker_timeout at the latest; a
graceful restart keeps the port served while the old worker finishes its requests; the control
socket answers a shutdown without waiting for the drain; and a stop under load loses no response
the server wrote."""

import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import hpack
import pytest

from e2e_support import children, free_port, running, self_signed_cert, terminate, wait_until, when_listening
from test_http2_abuse import DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PREFACE, SETTINGS, frame
from test_http2_flow_control import H2Client, answers_h2
from test_worker_lifecycle import APPS, HERE, Master, master  # noqa: F401 (a fixture)

from mervane import ControlClient

NO_ERROR = 0


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("graceful-stop-tls"))


def http2_args(transport, certs):
    if transport == "tls":
        return ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]]
    return ["--h2c"]


def stop_time(proc):
    """Sends SIGTERM and returns the seconds until the master has exited (status 0)."""
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(40) == 0
    return time.monotonic() - started


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_idle_kept_alive_clients_do_not_hold_a_stop(master, worker_class):  # noqa: F811
    m = master(worker_class, "-w", "2", "--timeout", "30", "--keepalive", "15")
    assert wait_until(m.serving, 30), m.output()
    idle = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
        idle.append(s)
    assert stop_time(m.proc) < 2, m.output()
    for s in idle:
        assert s.recv(1) == b"", "closed without a word"


@pytest.mark.parametrize("transport", ["h2c", "tls"])
def test_an_idle_http2_client_gets_goaway_and_does_not_hold_a_stop(master, certs, transport):  # noqa: F811
    tls = transport == "tls"
    m = master("async", "-w", "1", "--timeout", "30", *http2_args(transport, certs))
    assert wait_until(lambda: answers_h2(m.port, tls), 30), m.output()
    c = H2Client(m.port, tls)
    sid = c.request("GET", "/")
    assert c.response(sid)[0] == b"200"
    assert stop_time(m.proc) < 2, m.output()
    while c.pump(timeout=5):
        pass
    assert c.goaway == NO_ERROR and c.endings[-1] == ("goaway", sid), c.endings


def raw_http2(port, tls):
    """A connection that has sent the HTTP/2 preface and SETTINGS. A client of our own, driven by
    one thread: python-h2 takes a GOAWAY for the end of every stream, which HTTP/2 does not."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0, b""))
    return sock


def frames_until_closed(sock):
    """The frames the server sends until it closes the connection: (type, flags, stream, payload)."""
    buf = b""
    while chunk := sock.recv(65536):
        buf += chunk
    frames = []
    while len(buf) >= 9:
        n = int.from_bytes(buf[:3], "big")
        frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]))
        buf = buf[9 + n:]
    return frames


@pytest.mark.parametrize("transport", ["h2c", "tls"])
def test_an_http2_request_in_flight_is_answered_after_goaway_then_the_server_stops(master, certs, transport,  # noqa: F811
                                                                                   tmp_path):
    tls = transport == "tls"
    m = master("async", "-w", "1", "--timeout", "30", *http2_args(transport, certs))
    assert wait_until(lambda: answers_h2(m.port, tls), 30), m.output()
    sock = raw_http2(m.port, tls)
    marker = tmp_path / "in-flight"
    head = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https" if tls else "http"),
                                   (":path", f"/?2,{marker}"), (":authority", "t")])
    sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, head))
    assert wait_until(marker.exists, 20), m.output()
    m.proc.send_signal(signal.SIGTERM)
    frames = frames_until_closed(sock)
    closed = time.monotonic()
    assert m.proc.wait(20) == 0, m.output()
    assert time.monotonic() - closed < 1.5, "the server stops once its streams are done"
    kinds = [(kind, stream) for kind, _, stream, _ in frames if kind in (GOAWAY, HEADERS, DATA)]
    assert kinds == [(GOAWAY, 0), (HEADERS, 1), (DATA, 1)], kinds
    goaway = next(p for kind, _, _, p in frames if kind == GOAWAY)
    assert (int.from_bytes(goaway[:4], "big"), int.from_bytes(goaway[4:8], "big")) == (1, NO_ERROR)
    status = dict(hpack.Decoder().decode(next(p for kind, _, _, p in frames if kind == HEADERS)))[":status"]
    assert status == "200"
    assert [flags & END_STREAM for kind, flags, _, _ in frames if kind == DATA] == [END_STREAM], "and whole"


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_stop_ends_at_worker_timeout_with_requests_still_in_flight(master, worker_class, tmp_path):  # noqa: F811
    m = master(worker_class, "-w", "1", "--timeout", "2")
    assert wait_until(m.serving, 30), m.output()
    marker = tmp_path / "in-flight"
    with ThreadPoolExecutor(1) as pool:
        pool.submit(lambda: m.get(f"30,{marker}", 40))  # cut at the deadline: its outcome is moot
        assert wait_until(marker.exists, 20), m.output()
        took = stop_time(m.proc)
    assert 2 <= took < 3.2, m.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_graceful_restart_keeps_the_port_served_and_a_shutdown_is_answered_at_once(
        master, worker_class, tmp_path, short_dir):  # noqa: F811
    control = str(short_dir / "control.sock")
    m = master(worker_class, "-w", "1", "--timeout", "30", "--control-socket", control)
    assert wait_until(m.serving, 30), m.output()
    client = when_listening(lambda: ControlClient(control))
    with ThreadPoolExecutor(2) as pool:
        marker = tmp_path / "long"
        long = pool.submit(m.get, f"6,{marker}", 30)
        assert wait_until(marker.exists, 20), m.output()
        assert client.restart_worker(None, True) == "restart scheduled for 1 workers"
        for _ in range(10):
            started = time.monotonic()
            assert m.get(timeout=5)[0] == 200
            assert time.monotonic() - started < 2, m.output()
        assert long.result()[0] == 200

        marker = tmp_path / "last"
        last = pool.submit(m.get, f"3,{marker}", 30)
        assert wait_until(marker.exists, 20), m.output()
        assert client.shutdown(True) == "shutdown initiated"
        assert last.result()[0] == 200
    assert m.proc.wait(20) == 0, m.output()


def recv_some(conn):
    data = conn.recv(65536)
    if not data:
        raise ConnectionError("closed")
    return data


def keep_alive_client(port, stop, counts):
    """Requests one after another on kept-alive connections until `stop` is set, opening a new
    connection when the server closes one; counts the responses received whole."""
    conn, buf = None, b""
    while not stop.is_set():
        try:
            if conn is None:
                conn, buf = socket.create_connection(("127.0.0.1", port), timeout=5), b""
            conn.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            while b"\r\n\r\n" not in buf:
                buf += recv_some(conn)
            head, _, rest = buf.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(rest) < length:
                rest += recv_some(conn)
            buf = rest[length:]
            counts.append(1)
            if b"connection: close" in head.lower():
                conn.close()
                conn = None
        except OSError:  # ConnectionError among them: the server closed or stopped
            if conn:
                conn.close()
            conn = None
            stop.wait(0.01)


class GroupMaster(Master):
    """A master in a process group of its own, as a terminal's foreground job or a service is, so
    that a signal to the whole group reaches it and its workers and not the test."""

    def __init__(self, mervane_cmd, tmp_path, worker_class, *extra):
        self.port = free_port()
        self.log = tmp_path / "master.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", *APPS[worker_class], "-p", str(self.port), *extra],
                cwd=HERE, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)


def server_processes(pid):
    """`pid` and all its descendants, parents first."""
    found = [pid]
    for p in found:
        found += children(p)
    return found


STOPS = {
    "master": lambda m: m.proc.send_signal(signal.SIGTERM),
    # Ctrl-C in a terminal: SIGINT to the foreground group, the master and its workers.
    "ctrl-c": lambda m: os.killpg(m.proc.pid, signal.SIGINT),
    # systemctl stop: SIGTERM to every process of the service, the logger daemon among them.
    "systemd": lambda m: [os.kill(p, signal.SIGTERM) for p in reversed(server_processes(m.proc.pid))],
}


@pytest.mark.parametrize("stop_by", STOPS)
@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_stop_under_load_loses_no_response_the_server_wrote(mervane_cmd, tmp_path, worker_class, stop_by):
    log = tmp_path / "access.log"
    m = GroupMaster(mervane_cmd, tmp_path, worker_class, "-w", "2", "--access-log", str(log))
    stop, counts, processes = threading.Event(), [], []
    try:
        assert wait_until(m.serving, 30), m.output()
        # Responses that went out: one whose client had gone before it could be written (wrk ends
        # its connections with requests in flight) has its line too, with no body bytes sent.
        served = lambda: len(re.findall(r'"GET [^"]*" \d+ [1-9]', log.read_text())) if log.exists() else 0  # noqa: E731
        assert wait_until(served, 10)
        before = served()  # the readiness probe's
        clients = [threading.Thread(target=keep_alive_client, args=(m.port, stop, counts)) for _ in range(16)]
        for t in clients:
            t.start()
        wrk = subprocess.Popen(["wrk", "-t2", "-c32", "-d4s", f"http://127.0.0.1:{m.port}/"],
                               stdout=subprocess.PIPE, text=True)
        # Both loads under way (wrk's responses are the ones the clients did not count) before the stop.
        assert wait_until(lambda: len(counts) > 200 and served() - before - len(counts) > 200, 20)
        processes = server_processes(m.proc.pid)
        STOPS[stop_by](m)
        report = wrk.communicate(timeout=30)[0]
        stop.set()
        for t in clients:
            t.join(30)
        assert m.proc.wait(20) == 0, m.output()
        done = re.search(r"(\d+) requests in", report)
        assert done, report
        received = int(done.group(1)) + len(counts)
        # The logger daemon, the last to go, is gone too: nothing is left behind.
        assert wait_until(lambda: not any(map(running, processes)), 10), m.output()
        # A response is in the log as its line or, where the logger fell behind the load (a busy
        # machine starves it), in the count of a "records dropped" line (which may count a few
        # log lines too); never silently missing. Without drops: a line per response.
        dropped = sum(map(int, re.findall(r"(\d+) log records? dropped", log.read_text())))
        assert served() - before <= received <= served() - before + dropped, (dropped, report, m.output())
    finally:
        stop.set()
        terminate(m.proc)
        for p in processes:
            if running(p):
                os.kill(p, signal.SIGKILL)
