"""Large and endless bodies through real worker processes: memory stays bounded per request, the
producer runs only as fast as the client reads, and a client that leaves stops it."""

import hashlib
import json
import os
import resource
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import httpx
import pytest

from e2e_support import free_port, self_signed_cert, wait_until

HERE = Path(__file__).resolve().parent
MB = 1024 * 1024
BLOCK = 64 * 1024
# The most a worker may grow over its idle size while it moves any of these bodies.
RSS_BOUND = 64 * MB


def block(i):
    return i.to_bytes(8, "little") * (BLOCK // 8)


def blocks_sha256(n):
    h = hashlib.sha256()
    for i in range(n):
        h.update(block(i))
    return h.hexdigest()


class Worker:
    def __init__(self, proc, port, log):
        self.proc, self.port, self.log = proc, port, log

    def output(self):
        return self.log.read_text(errors="replace")

    def status(self, key):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
        raise AssertionError(key)

    def settle_idle(self, target):
        """Serves one small request, then takes the idle size and restarts the peak count."""
        get(self.port, target)
        self.mark_idle()

    def mark_idle(self):
        self.idle = self.status("VmRSS")
        Path(f"/proc/{self.proc.pid}/clear_refs").write_text("5")  # resets VmHWM

    def growth(self):
        return self.status("VmHWM") - self.idle


@pytest.fixture
def serve(mervane_cmd, tmp_path):
    started = []

    def start(worker_class, target, *extra, log_socket=None):
        port = free_port()
        log = tmp_path / f"worker-{port}.log"
        apps = HERE / ("asgi_apps" if worker_class == "async" else "wsgi_apps")
        protocol = "asgi" if worker_class == "async" else "wsgi"
        args = [*mervane_cmd, "run", target, "--worker-mode", "--worker-id", "0", "--worker-class", worker_class,
                "--protocol", protocol, "--host", "127.0.0.1", "--port", str(port), "--pythonpath", str(apps),
                "--no-metrics-workers-enabled", *extra]
        env = dict(os.environ, MERVANE_LOG_SOCKET=str(log_socket or tmp_path / "no-logger.sock"))
        with open(log, "wb") as out:
            proc = subprocess.Popen(args, cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT)
        w = Worker(proc, port, log)
        started.append(w)

        def listening():
            assert proc.poll() is None, w.output()
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False

        assert wait_until(listening, timeout=20), w.output()
        return w

    yield start
    for w in started:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()


class Response:
    """A response read from a raw socket, its chunked body taken piece by piece."""

    def __init__(self, port, target, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        self.file = self.sock.makefile("rb")
        self.status = self.file.readline()
        self.headers = {}
        while (line := self.file.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode().partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.done = False

    def pieces(self):
        if "content-length" in self.headers:
            left = int(self.headers["content-length"])
            while left:
                piece = self.file.read(min(left, MB))
                assert piece, "short body"
                left -= len(piece)
                yield piece
            self.done = True
            return
        assert self.headers.get("transfer-encoding") == "chunked", self.headers
        while True:
            size = int(self.file.readline().split(b";")[0], 16)
            if size == 0:
                assert self.file.readline() == b"\r\n"
                self.done = True
                return
            piece = self.file.read(size)
            assert len(piece) == size and self.file.readline() == b"\r\n"
            yield piece

    def close(self):
        self.file.close()
        self.sock.close()


def get(port, target):
    r = Response(port, target)
    body = b"".join(r.pieces())
    r.close()
    return body


APPS = {"sync": "stream_app:application", "async": "stream_app:app"}


def send_block(sock, i, chunked):
    b = block(i)
    sock.sendall(b"%X\r\n%s\r\n" % (len(b), b) if chunked else b)


def send_blocks(sock, n, chunked):
    for i in range(n):
        send_block(sock, i, chunked)
    if chunked:
        sock.sendall(b"0\r\n\r\n")


def start_upload(port, target, n, chunked, tls=False):
    """Sends the head of an upload of `n` blocks; returns the socket, its body still to send."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {n * BLOCK}"
    sock.sendall(f"POST {target} HTTP/1.1\r\nHost: t\r\n{framing}\r\n\r\n".encode())
    return sock


def read_response(sock):
    f = sock.makefile("rb")
    status = f.readline()
    length = 0
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    return status, f.read(length)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("upload-tls"))


@pytest.mark.parametrize("worker_class", ["sync", "async"])
@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_upload_is_bounded_and_intact(serve, request, worker_class, chunked, tls):
    n = 3200  # 200 MiB, taken by the application in 64 KiB pieces
    extra = []
    if tls:
        cert, key = request.getfixturevalue("certs")
        extra = ["--ssl-enabled", "--ssl-certfile", cert, "--ssl-keyfile", key]
    w = serve(worker_class, APPS[worker_class], *extra)

    def upload(n):
        sock = start_upload(w.port, "/upload", n, chunked, tls)
        send_blocks(sock, n, chunked)
        status, body = read_response(sock)
        sock.close()
        assert status.startswith(b"HTTP/1.1 200"), status
        assert json.loads(body) == {"size": n * BLOCK, "sha256": blocks_sha256(n)}

    upload(1)
    w.mark_idle()
    upload(n)
    assert w.growth() < RSS_BOUND, w.growth()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_answer_to_an_unread_upload_reaches_the_client(serve, worker_class):
    # The application refuses a large upload without reading it while the client is still sending:
    # the client reads the whole answer, and the worker serves others.
    w = serve(worker_class, APPS[worker_class])
    sock = start_upload(w.port, "/refuse", 3200, chunked=True)
    sender = threading.Thread(target=lambda: _send_until_refused(sock), daemon=True)
    sender.start()
    status, body = read_response(sock)
    assert status.startswith(b"HTTP/1.1 413") and body == b"too large"
    sender.join(10)
    sock.close()
    assert json.loads(get_json(w.port, "/upload")) == {"size": 0, "sha256": hashlib.sha256().hexdigest()}


def _send_until_refused(sock):
    try:
        send_blocks(sock, 3200, chunked=True)
    except OSError:
        pass


def _trickle(sock, pieces, gap):
    """Sends each piece `gap` seconds after the last, stopping quietly once the server closed."""
    try:
        for piece in pieces:
            time.sleep(gap)
            sock.sendall(piece)
    except OSError:
        pass


def _closed_within(sock, seconds):
    """Whether the server ends the connection within `seconds` (whatever it answers first)."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False


# After 2 MiB sent at once, what keeps coming: a byte of data at a time, or only the framing of a
# next chunk (its extension), a byte at a time.
TRICKLES = [
    pytest.param(False, [b"x"] * 40, id="content-length-bytes"),
    pytest.param(True, [b"1", b";"] + [b"e"] * 40, id="chunk-framing-bytes"),
]


@pytest.mark.parametrize("chunked, trickle", TRICKLES)
def test_trickled_upload_is_cut_within_the_worker_timeout(serve, chunked, trickle):
    # Each byte arrives well within the 1 s limit, but the wait for a piece of the body is bounded
    # as a whole: the connection is let go about a second in, and others are served meanwhile.
    w = serve("async", APPS["async"], "--timeout", "1")
    sock = start_upload(w.port, "/upload", 64, chunked)
    try:
        for i in range(32):
            send_block(sock, i, chunked)
        sender = threading.Thread(target=_trickle, args=(sock, trickle, 0.3), daemon=True)
        start = time.monotonic()
        sender.start()
        assert json.loads(get_json(w.port, "/upload"))["size"] == 0
        assert _closed_within(sock, 8)
        assert time.monotonic() - start < 4
        sender.join(15)
    finally:
        sock.close()


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_slow_but_steady_upload_is_served_whole(serve, chunked):
    # A piece every 0.35 s: the upload lasts longer than the 1 s limit, but no piece waits that long.
    w = serve("async", APPS["async"], "--timeout", "1")
    n = 38
    sock = start_upload(w.port, "/upload", n, chunked)
    try:
        for i in range(n):
            if i >= 32:
                time.sleep(0.35)
            send_block(sock, i, chunked)
        if chunked:
            sock.sendall(b"0\r\n\r\n")
        status, body = read_response(sock)
        assert status.startswith(b"HTTP/1.1 200"), status
        assert json.loads(body) == {"size": n * BLOCK, "sha256": blocks_sha256(n)}
    finally:
        sock.close()


def get_json(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"POST {target} HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n".encode())
        return read_response(s)[1]


def produced(marker):
    try:
        return int(Path(marker).read_bytes() or b"0")
    except (OSError, ValueError):
        return 0


def wait_stalled(marker, timeout=20):
    """Waits until the producer stops producing (the count holds for a while); returns the count."""
    last, since = -1, time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = produced(marker)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > 0.5:
            return now
        time.sleep(0.05)
    raise AssertionError(f"the producer never stalled ({last} blocks)")


def test_wsgi_generator_runs_as_fast_as_the_client_reads(serve, tmp_path):
    n = 16384  # 1 GiB
    w = serve("sync", "stream_app:application")
    w.settle_idle("/?n=1")
    marker = str(tmp_path / "count")
    r = Response(w.port, f"/?n={n}&marker={marker}", rcvbuf=64 * 1024)
    got, h = 0, hashlib.sha256()
    pieces = r.pieces()
    while got < MB:  # a slow reader: a little, then nothing
        piece = next(pieces)
        got += len(piece)
        h.update(piece)
    stalled = wait_stalled(marker)
    # What the generator produced is what the client read plus what the sockets hold, not the body.
    assert stalled * BLOCK < got + 32 * MB, stalled
    assert w.growth() < RSS_BOUND
    for piece in pieces:  # then a fast one
        h.update(piece)
    assert r.done and h.hexdigest() == blocks_sha256(n)
    r.close()
    assert w.growth() < RSS_BOUND, w.growth()
    assert wait_until(lambda: os.path.exists(marker + ".closed"))


def test_wsgi_close_runs_when_the_client_leaves(serve, tmp_path):
    w = serve("sync", "stream_app:application")
    marker = str(tmp_path / "count")
    r = Response(w.port, f"/?n=1000000&marker={marker}", rcvbuf=64 * 1024)
    next(r.pieces())
    r.close()
    assert wait_until(lambda: os.path.exists(marker + ".closed"))
    assert get(w.port, "/?n=3") == block(0) + block(1) + block(2)  # the worker goes on


def test_asgi_stream_is_bounded_and_intact(serve, client_kind):
    n = 16384  # 1 GiB in 64 KiB more_body chunks
    w = serve("async", "stream_app:app", *client_kind.args)
    w.settle_idle("/download?n=1")
    h = hashlib.sha256()
    with client_kind.make(w) as c, c.stream("GET", f"/download?n={n}") as resp:
        assert resp.status_code == 200
        for piece in resp.iter_raw():
            h.update(piece)
    assert h.hexdigest() == blocks_sha256(n)
    assert w.growth() < RSS_BOUND, w.growth()


@pytest.fixture(params=["http1", "h2"])
def client_kind(request):
    class Kind:
        name = request.param
        args = ["--h2c"] if request.param == "h2" else []

        @staticmethod
        def make(w):
            h2 = request.param == "h2"
            return httpx.Client(base_url=f"http://127.0.0.1:{w.port}", timeout=30, http1=not h2, http2=h2)

    return Kind


def test_asgi_events_leave_as_they_are_sent(serve, client_kind, tmp_path):
    w = serve("async", "stream_app:app", *client_kind.args)
    gate = tmp_path / "gate"
    with client_kind.make(w) as c, c.stream("GET", f"/sse?gate={gate}") as resp:
        assert resp.headers["content-type"] == "text/event-stream"
        events = resp.iter_raw()
        # The second event waits for the gate, which only the first event opens.
        assert next(events) == b"data: one\n\n"
        gate.touch()
        assert b"".join(events) == b"data: two\n\n"


def written(marker):
    """The application wrote its marker (it exists a moment before its text)."""
    return marker.exists() and marker.read_text() != ""


def test_asgi_send_raises_when_the_client_leaves(serve, tmp_path):
    w = serve("async", "stream_app:app")
    marker = tmp_path / "ended"
    r = Response(w.port, f"/endless?marker={marker}", rcvbuf=64 * 1024)
    next(r.pieces())
    r.close()
    assert wait_until(lambda: written(marker))
    assert marker.read_text().startswith("ConnectionResetError after ")
    assert get(w.port, "/download?n=2") == block(0) + block(1)
    assert "Application error" not in w.output()  # the expected end is not reported as a failure


def test_asgi_receive_reports_the_client_leaving(serve, tmp_path):
    # The application sent part of its response and now only listens: the client leaving is news
    # it gets from receive, without sending.
    w = serve("async", "stream_app:app")
    marker = tmp_path / "left"
    r = Response(w.port, f"/watch?marker={marker}")
    next(r.pieces())
    r.close()
    assert wait_until(lambda: written(marker))
    assert marker.read_text() == "http.disconnect"
    assert get(w.port, "/download?n=2") == block(0) + block(1)


def test_asgi_body_sent_whole_is_let_go_after_its_response(serve):
    # A large body handed over in one send lives as long as its response, not until the worker
    # next serves someone.
    size = 200 * MB
    w = serve("async", "stream_app:app")
    w.settle_idle("/download?n=1")
    assert get(w.port, f"/whole?size={size}") == b"w" * size
    assert wait_until(lambda: w.status("VmRSS") < w.idle + RSS_BOUND, timeout=5), w.status("VmRSS") - w.idle


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# GET http://t/ from the static table, :authority a literal with incremental indexing.
H2_GET = b"\x82\x86\x84\x41\x01t"


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def open_served_http1(port, tls):
    """A keep-alive HTTP/1.1 connection that has had one request answered and is left idle."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
    f = sock.makefile("rb")
    assert f.readline().startswith(b"HTTP/1.1 200")
    length = None
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    assert length is not None and len(f.read(length)) == length
    f.close()
    return sock


def open_served_h2(port, tls):
    """An HTTP/2 connection that has had one request answered and is left idle."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        sock = ctx.wrap_socket(sock)
    sock.sendall(PREFACE + h2_frame(4, 0, 0) + h2_frame(1, 0x5, 1, H2_GET))
    buf = b""
    while True:  # up to the END_STREAM of stream 1 (answering the server's SETTINGS on the way)
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big")
            buf = buf[9 + int.from_bytes(buf[:3], "big"):]
            if kind == 4 and not flags & 1:
                sock.sendall(h2_frame(4, 1, 0))
            if stream == 1 and flags & 1 and kind in (0, 1):
                return sock
        data = sock.recv(65536)
        assert data, "the server closed the connection"
        buf += data


# Idle connections opened and closed in rounds: while open, each may cost the worker this much; once
# they close, the worker returns to within RETURN_BOUND of its size before the first round. (Fewer
# over TLS, whose handshakes take the time.)
RETURN_BOUND = 16 * MB


# An idle HTTP/1 connection holds no pooled buffer (a worker with a buffer held per idle connection
# costs about 16 KiB a connection); an idle HTTP/2 one, no read or write buffer of its own, and
# over TLS no record buffers.
@pytest.mark.parametrize("protocol, tls, per_connection, connections, rounds", [
    pytest.param("http1", False, 10 * 1024, 500, 4, id="http1"),
    pytest.param("h2", False, 32 * 1024, 500, 4, id="h2c"),
    pytest.param("h2", True, 64 * 1024, 120, 2, id="h2-tls"),
])
def test_idle_connections_cost_little_and_their_memory_comes_back(serve, request, protocol, tls, per_connection,
                                                                  connections, rounds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    request.addfinalizer(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    extra = ["--h2c"]
    if tls:
        cert, key = request.getfixturevalue("certs")
        extra = ["--ssl-enabled", "--ssl-certfile", cert, "--ssl-keyfile", key]
    w = serve("async", "bare_app:app", *extra)
    open_served = open_served_h2 if protocol == "h2" else open_served_http1
    open_served(w.port, tls).close()
    before = w.status("VmRSS")
    for _ in range(rounds):
        start = w.status("VmRSS")
        conns = [open_served(w.port, tls) for _ in range(connections)]
        cost = (w.status("VmRSS") - start) / connections
        for c in conns:
            c.close()
        assert cost <= per_connection, f"{cost / 1024:.1f} KiB per idle connection"
        back = wait_until(lambda: w.status("VmRSS") <= before + RETURN_BOUND, timeout=10)
        assert back, f"{(w.status('VmRSS') - before) / MB:.1f} MiB kept after the connections closed"


def hpack_length(n):
    """An HPACK string length (7-bit prefix, no Huffman)."""
    if n < 127:
        return bytes([n])
    out, n = bytearray([127]), n - 127
    while n >= 128:
        out.append(n % 128 | 128)
        n //= 128
    return bytes(out + bytes([n]))


def padded_request(total):
    """The preface, SETTINGS and GETs (each within a frame) whose padding fields make them exactly
    `total` bytes."""

    def get(stream, pad):
        return h2_frame(1, 0x5, stream, H2_GET + b"\x00\x05x-pad" + hpack_length(pad) + b"p" * pad)

    data, stream = PREFACE + h2_frame(4, 0, 0), 1
    while total - len(data) > 9000:
        data += get(stream, 8000)
        stream += 2
    for pad in range(total - len(data), 0, -1):
        if len(data + get(stream, pad)) == total:
            return data + get(stream, pad)
    raise AssertionError(total)


# Around the sizes of the server's reads after the 24 preface bytes it sniffs: 2 KiB, then 64 KiB.
@pytest.mark.parametrize("total", [24 + 2047, 24 + 2048, 24 + 2049, 24 + 2048 + 65536])
def test_h2_request_that_fills_a_read_exactly_is_served(serve, total):
    # The client sends its request in one write and then only waits: however the bytes fall into
    # the server's reads, the request is served.
    w = serve("async", "bare_app:app", "--h2c")
    with socket.create_connection(("127.0.0.1", w.port), timeout=10) as sock:
        sock.sendall(padded_request(total))
        buf = b""
        while True:
            data = sock.recv(65536)
            assert data, "the server closed the connection"
            buf += data
            frames = []
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big")))
                buf = buf[9 + int.from_bytes(buf[:3], "big"):]
            if any(kind == 1 and stream == 1 for kind, _, stream in frames):
                return
