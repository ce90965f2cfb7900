"""HTTP/2 flow control through real async workers: a large request body reaches the application as
it arrives, the client's windows opening only as the application takes it, and a client that
keeps its own window shut cannot hold response bytes (or the applications producing them) past
the worker's time-out. Memory stays within a bound over the worker's idle size, a second client is
served throughout, and every byte arrives intact."""

import json
import socket
import ssl
import threading
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from e2e_support import self_signed_cert, wait_until
from test_bounded_memory import RSS_BOUND, block, blocks_sha256, serve  # noqa: F401 (serve is a fixture)

ENHANCE_YOUR_CALM = 11


class H2Client:
    """A raw HTTP/2 client over one connection, driven by the calling thread."""

    def __init__(self, port, tls=False, window=None, settings=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock, self.tls = sock, tls
        # Heads go out as the test gives them: the server is the one to judge them.
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                         validate_outbound_headers=False))
        self.conn.initiate_connection()
        if window is not None:
            settings = {**(settings or {}), h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window}
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.status, self.heads, self.bodies, self.done, self.resets = {}, {}, {}, set(), {}
        self.goaway = None
        # What ended, in the order it came: ("goaway", last stream id) and ("end", stream id).
        self.endings = []
        self.open = True

    def flush(self):
        if out := self.conn.data_to_send():
            try:
                self.sock.sendall(out)
            except OSError:  # the server has closed the connection: what it sent is still read
                pass

    def pump(self, timeout=30):
        """Reads once and handles what came (taking response bodies as they come); False once the
        server has closed the connection."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.open = False
            return False
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                self.heads[ev.stream_id] = dict(ev.headers)
                self.status[ev.stream_id] = self.heads[ev.stream_id][b":status"]
            elif isinstance(ev, h2.events.DataReceived):
                self.bodies.setdefault(ev.stream_id, bytearray()).extend(ev.data)
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.done.add(ev.stream_id)
                self.endings.append(("end", ev.stream_id))
            elif isinstance(ev, h2.events.StreamReset):
                self.resets[ev.stream_id] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
                self.endings.append(("goaway", ev.last_stream_id))
        self.flush()
        return True

    def request(self, method, path, end_stream=True, authority="t", headers=()):
        sid = self.conn.get_next_available_stream_id()
        head = [(":method", method), (":path", path), (":scheme", "https" if self.tls else "http")]
        if authority is not None:
            head.append((":authority", authority))
        self.conn.send_headers(sid, head + list(headers), end_stream=end_stream)
        self.flush()
        return sid

    def finished(self, sid):
        return sid in self.done or sid in self.resets

    def send(self, sid, data, end=True, until=None):
        """Sends `data` as the server's windows allow; returns how much went out: all of it, or less
        once the server has answered or reset the stream, or once `until` (monotonic) has passed."""
        sent = 0
        while sent < len(data):
            if self.finished(sid) or (until and time.monotonic() >= until):
                return sent
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, len(data) - sent)
            if room <= 0:
                assert self.pump(timeout=0.05 if until else 30), "the server closed the connection"
                continue
            self.conn.send_data(sid, data[sent:sent + room])
            sent += room
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()
        return sent

    def send_blocks(self, sid, n, end=True, first=0):
        """Sends blocks first..first+n-1, then END_STREAM when `end`; False when the server answered
        or reset the stream before all went out."""
        for i in range(first, first + n):
            if self.send(sid, block(i), end=False) < 65536:
                return False
        if end:
            self.conn.end_stream(sid)
            self.flush()
        return True

    def response(self, sid):
        while not self.finished(sid):
            assert self.pump(), "the server closed the connection"
        return self.status.get(sid), bytes(self.bodies.get(sid, b""))

    def close(self):
        self.sock.close()


def answers_h2(port, tls):
    """Whether a GET / over HTTP/2 (TLS or prior knowledge) is answered 200."""
    try:
        c = H2Client(port, tls)
        try:
            return c.response(c.request("GET", "/"))[0] == b"200"
        finally:
            c.close()
    except (OSError, AssertionError):
        return False


class SecondClient:
    """A well-behaved client on its own connection, downloading two blocks in a loop until stopped."""

    def __init__(self, port, tls):
        self.port, self.tls = port, tls
        self.served, self.failures = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        c = H2Client(self.port, self.tls)
        try:
            while not self.stop.is_set():
                status, body = c.response(c.request("GET", "/download?n=2"))
                if status != b"200" or body != block(0) + block(1):
                    self.failures.append((status, len(body)))
                self.served.append(time.monotonic())
        except (AssertionError, OSError, h2.exceptions.ProtocolError) as e:
            self.failures.append(repr(e))
        finally:
            c.close()

    def finish(self):
        self.stop.set()
        self.thread.join(30)
        assert not self.failures, self.failures


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("h2-flow-tls"))


def start(serve, certs, tls, *extra, log_socket=None):  # noqa: F811 (serve is the imported fixture)
    """The async worker with stream_app, over h2c or TLS (ALPN h2), its idle size taken."""
    args = ["--ssl-enabled", "--ssl-certfile", certs[0], "--ssl-keyfile", certs[1]] if tls else ["--h2c"]
    w = serve("async", "stream_app:app", *args, *extra, log_socket=log_socket)
    w.tls = tls
    c = H2Client(w.port, tls)
    assert c.response(c.request("GET", "/download?n=1"))[0] == b"200"
    c.close()
    w.idle = w.status("VmRSS")
    Path(f"/proc/{w.proc.pid}/clear_refs").write_text("5")  # restarts the peak count
    return w


@pytest.fixture(params=["h2c", "tls"])
def worker(request, serve, certs):  # noqa: F811
    return start(serve, certs, request.param == "tls")


def test_large_upload_reaches_the_application_as_it_arrives(worker):
    n = 1600  # 100 MiB
    second = SecondClient(worker.port, worker.tls)
    c = H2Client(worker.port, worker.tls)
    sid = c.request("POST", "/upload", end_stream=False)
    started = time.monotonic()
    assert c.send_blocks(sid, n // 2, end=False)
    beside = c.request("GET", "/download?n=3")  # a stream beside the upload, on its connection
    assert c.send_blocks(sid, n // 2, first=n // 2)
    status, body = c.response(sid)
    ended = time.monotonic()
    second.finish()
    assert status == b"200" and json.loads(body) == {"size": n * 65536, "sha256": blocks_sha256(n)}
    assert c.response(beside) == (b"200", block(0) + block(1) + block(2))
    assert worker.growth() < RSS_BOUND, worker.growth()
    assert any(started <= t <= ended for t in second.served), "the second client waited for the upload"


def test_client_sends_only_as_fast_as_the_application_reads(worker):
    # The application waits a second before it reads: meanwhile the client gets credit for what
    # the server gathers or queues (a few MiB at most), not for the 32 MiB body.
    n = 512
    c = H2Client(worker.port, worker.tls)
    sid = c.request("POST", "/upload?sleep=1", end_stream=False)
    data = b"".join(block(i) for i in range(n))
    sent = c.send(sid, data, end=False, until=time.monotonic() + 0.6)
    assert sent < 4 * 1024 * 1024, sent
    assert c.send(sid, data[sent:]) == len(data) - sent
    status, body = c.response(sid)
    assert status == b"200" and json.loads(body) == {"size": n * 65536, "sha256": blocks_sha256(n)}
    c.close()


def test_many_uploads_held_back_on_one_connection_share_one_bound(worker):
    # 100 uploads of 320 KiB on one connection (as many as it may have at once), whose applications
    # read nothing until the gate opens: the server takes in a bounded total for them (not up to a
    # receive queue's 1 MiB each), serves a second client meanwhile, and once the applications
    # read, every upload completes.
    n, per = 100, 5
    data = b"".join(block(i) for i in range(per))
    second = SecondClient(worker.port, worker.tls)
    c = H2Client(worker.port, worker.tls)
    sids = [c.request("POST", "/held", end_stream=False) for _ in range(n)]
    sent = dict.fromkeys(sids, 0)

    def send_what_the_windows_allow():
        moved = False
        for sid in sids:
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, len(data) - sent[sid])
            if room > 0:
                c.conn.send_data(sid, data[sent[sid]:sent[sid] + room], end_stream=sent[sid] + room == len(data))
                sent[sid] += room
                moved = True
        c.flush()
        return moved

    # Until the server has kept its windows shut for a second: it waits for the applications.
    stalled_since = time.monotonic()
    while time.monotonic() - stalled_since < 1:
        if send_what_the_windows_allow():
            stalled_since = time.monotonic()
        assert sum(sent.values()) < 20 * 1024 * 1024, "the server took in more than its bound"
        assert c.pump(timeout=0.05), "the server closed the connection"
    stalled = time.monotonic()
    assert wait_until(lambda: second.served and second.served[-1] > stalled), "the second client was not served"
    assert worker.growth() < RSS_BOUND, worker.growth()
    gate = H2Client(worker.port, worker.tls)
    assert gate.response(gate.request("GET", "/gate?open=1"))[0] == b"200"
    gate.close()
    deadline = time.monotonic() + 60
    while not all(c.finished(sid) for sid in sids):
        send_what_the_windows_allow()
        assert c.pump(timeout=0.05), "the server closed the connection"
        assert time.monotonic() < deadline, sum(map(c.finished, sids))
    second.finish()
    expected = {"size": per * 65536, "sha256": blocks_sha256(per)}
    assert all(c.status.get(sid) == b"200" and json.loads(c.bodies[sid]) == expected for sid in sids)
    c.close()


@pytest.mark.parametrize("how", ["answered-unread", "reset-by-client"])
def test_body_left_unread_does_not_stall_the_connection(worker, how):
    # Bytes of a body that the application never takes must not keep the connection's window
    # shut: the next upload on the same connection goes through whole.
    c = H2Client(worker.port, worker.tls)
    if how == "answered-unread":
        sid = c.request("POST", "/refuse", end_stream=False)
        assert not c.send_blocks(sid, 800), "the client sent 50 MiB that nobody read"
        assert c.response(sid) == (b"413", b"too large")
    else:
        sid = c.request("POST", "/upload", end_stream=False)
        c.send_blocks(sid, 40, end=False)
        c.conn.reset_stream(sid)
        c.flush()
    sid = c.request("POST", "/upload", end_stream=False)
    assert c.send_blocks(sid, 64)
    status, body = c.response(sid)
    assert status == b"200" and json.loads(body) == {"size": 64 * 65536, "sha256": blocks_sha256(64)}
    c.close()


@pytest.mark.parametrize("shut", ["http2-window", "tcp-window"])
def test_reader_that_keeps_its_window_shut_is_closed_after_the_timeout(serve, certs, shut):  # noqa: F811
    # Twenty 10 MiB downloads to a client that keeps a window shut, its HTTP/2 stream windows
    # (0 from the start) or its TCP window (it reads nothing): the applications are held back, the
    # worker's memory stays bounded, and the connection ends once the time-out passes without
    # progress; others are served all along.
    timeout = 2
    w = start(serve, certs, False, "--timeout", str(timeout))
    second = SecondClient(w.port, False)
    c = H2Client(w.port, window=0 if shut == "http2-window" else None)
    sids = [c.request("GET", "/download?n=160") for _ in range(20)]
    started = time.monotonic()
    if shut == "tcp-window":
        time.sleep(timeout + 1.5)
    while c.pump(timeout=1):
        assert time.monotonic() - started < 15, "the connection was never closed"
    ended = time.monotonic()
    second.finish()
    received = sum(len(b) for b in c.bodies.values())
    if shut == "http2-window":
        assert c.goaway == ENHANCE_YOUR_CALM, c.goaway
        assert received == 0 and all(c.status.get(sid) == b"200" for sid in sids), c.status
    assert not c.done and received < 20 * 160 * 65536, received
    assert timeout - 0.5 <= ended - started, ended - started
    assert w.growth() < RSS_BOUND, w.growth()
    assert any(started <= t <= ended for t in second.served), "the second client was not served meanwhile"
    c.close()
