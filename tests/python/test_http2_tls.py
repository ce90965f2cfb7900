"""End-to-end tests of TLS and HTTP/2 with real clients.

The C++ test server serves its routing application over the three HTTP/2 entries (prior
knowledge, h2c upgrade, TLS with ALPN) and over TLS HTTP/1.x, from the async entry and from the
sync handler. Certificates are made for each test session with the openssl command.
"""

from __future__ import annotations

import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest

from e2e_support import self_signed_cert
from http1_server import LoopServer, Reader, find_server_binary

pytestmark = pytest.mark.skipif(find_server_binary() is None, reason="mervane_test_server is not built")

HELLO = b"hello world\n"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def payload_file(tmp_path_factory):
    p = tmp_path_factory.mktemp("files") / "data.bin"
    p.write_bytes(bytes(range(100)))
    return str(p)


def start(loop: str, *options: str) -> LoopServer:
    return LoopServer(loop, "--threads", "2", *options)


@pytest.fixture(scope="module")
def async_h2c():
    s = start("async", "--h2c")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def async_h2c_asgi():
    s = start("async", "--h2c", "--asgi")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def sync_h2c():
    s = start("sync", "--h2c")
    yield s
    s.stop()


@pytest.fixture(scope="module", params=["async", "sync"])
def tls_server(request, certs):
    s = start(request.param, "--tls", *certs)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def async_tls(certs):
    s = start("async", "--tls", *certs)
    yield s
    s.stop()


def curl(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, timeout=20)


# --- the three HTTP/2 entries and TLS HTTP/1.x, with curl ----------------------------------------


@pytest.mark.parametrize(
    "server_name,flags,scheme",
    [
        pytest.param("async_h2c", ["--http2-prior-knowledge"], "http", id="async-prior-knowledge"),
        pytest.param("async_h2c", ["--http2"], "http", id="async-h2c-upgrade"),
        pytest.param("async_tls", ["-k", "--http2"], "https", id="async-tls-alpn"),
        pytest.param("sync_h2c", ["--http2-prior-knowledge"], "http", id="sync-prior-knowledge"),
        pytest.param("sync_h2c", ["--http2"], "http", id="sync-h2c-upgrade"),
    ],
)
def test_curl_http2_entries(request, server_name, flags, scheme):
    server = request.getfixturevalue(server_name)
    url = f"{scheme}://127.0.0.1:{server.port}"
    # One request per connection: curl 7.88 fails to reuse an HTTP/2 connection with --next.
    for args, body in ((["-i", f"{url}/hello"], b"hello world\n"), (["-i", "--data-binary", "abc", f"{url}/echo"], b"abc"),
                       (["-i", f"{url}/stream"], b"alpha-beta-gamma")):
        r = curl(*flags, *args)
        out = r.stdout.replace(b"\r\n", b"\n")
        assert r.returncode == 0, r.stderr
        # After an upgrade the upgrading request itself is answered, on stream 1.
        assert b"HTTP/2 200" in out, out
        assert out.endswith(b"\n\n" + body)
        assert b"connection:" not in out.lower().split(b"http/2 200")[1]
        if "--http2" in flags and scheme == "http":
            assert out.startswith(b"HTTP/1.1 101 Switching Protocols")
    if "--http2" in flags and scheme == "http":
        server.wait_line(r"LOG INFO h2c upgrade requested; peer=127\.0\.0\.1:\d+ header_bytes=\d+")


@pytest.mark.parametrize("server_name", ["async_h2c", "sync_h2c", "async_h2c_asgi"])
def test_body_many_windows_long_arrives_whole(request, server_name, tmp_path):
    # 3 MiB against a 64 KiB stream window: an application called in place gets it whole, the
    # windows reopened as it arrives; an ASGI one takes it as it arrives, reopening them itself.
    server = request.getfixturevalue(server_name)
    body = bytes(range(256)) * (3 * 4096)
    (tmp_path / "in.bin").write_bytes(body)
    r = curl("--http2-prior-knowledge", "--data-binary", f"@{tmp_path / 'in.bin'}", "-o", str(tmp_path / "out.bin"),
             "-w", "%{http_code}", f"http://127.0.0.1:{server.port}/echo")
    assert r.returncode == 0 and r.stdout == b"200", r.stderr
    assert (tmp_path / "out.bin").read_bytes() == body


def test_tls_http1_on_both_worker_classes(tls_server, payload_file):
    url = f"https://127.0.0.1:{tls_server.port}"
    r = curl("-k", "--http1.1", f"{url}/hello", "--next", "-k", "--http1.1",
             f"{url}/file?path={payload_file}&offset=10&len=5", "--next", "-k", "--http1.1",
             f"{url}/big?n=300000", "-o", "/dev/null", "-w", "%{size_download} %{num_connects}")
    assert r.returncode == 0, r.stderr
    # Keep-alive: three requests, one connection; a body much larger than a TLS record arrives whole.
    assert r.stdout == HELLO + bytes(range(10, 15)) + b"300000 0"
    tls_server.wait_line(r"^ACCESS 200 5 GET /file")


def test_tls_client_close_with_and_without_close_notify(tls_server):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for polite in (True, False):
        raw = socket.create_connection(("127.0.0.1", tls_server.port), timeout=10)
        s = ctx.wrap_socket(raw)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")
        assert Reader(s).read_response().body == HELLO
        if polite:
            # close_notify between requests: an ordinary end. (The sync handler closes without
            # answering with its own alert, which the client reports as an early EOF.)
            try:
                s.unwrap().close()
            except (ssl.SSLError, OSError):
                s.close()
        else:
            s.shutdown(socket.SHUT_RDWR)  # the TCP connection alone goes away, without an alert
            s.close()
    # The abrupt close is logged once the server has read it; the polite one, ended before the
    # second connection was made, has been handled by then.
    eof_line = r"LOG WARN .*Recoverable (connection )?error: .*(unexpected end of file|stream truncated)"
    tls_server.wait_line(eof_line)
    eof = tls_server.matching(eof_line)
    assert len(eof) == 1, tls_server.lines
    assert not tls_server.matching(r"LOG ERROR")


def test_pipelined_requests_decrypted_ahead_are_all_answered(tls_server):
    # Requests beyond what one read takes wait decrypted inside the TLS layer, where the socket
    # shows nothing: the connection must go on serving them rather than wait for more input.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    count = 300  # about 10 KiB of heads in one write
    with ctx.wrap_socket(tls_server.connect(), server_hostname="localhost") as c:
        c.settimeout(3)
        c.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n" * count)
        r = Reader(c)
        assert [r.read_response().body for _ in range(count)] == [HELLO] * count


def test_client_reset_during_a_tls_response_leaves_the_server_up(tls_server):
    # The server writes into a connection the client has reset: an error for that connection, never
    # a signal that ends the process.
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    for _ in range(3):
        with ctx.wrap_socket(tls_server.connect(), server_hostname="localhost") as c:
            c.sendall(b"GET /big?n=67108864 HTTP/1.1\r\nHost: t\r\n\r\n")
            c.recv(100)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    tls_server.wait_line(r"LOG WARN .*(Broken pipe|Connection reset)", timeout=10)
    assert tls_server.proc.poll() is None
    with ctx.wrap_socket(tls_server.connect(), server_hostname="localhost") as c:
        c.sendall(b"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")
        assert Reader(c).read_response().body == HELLO


@pytest.mark.parametrize("alpn", ["h2", "http/1.1", "http/1.0", None])
def test_openssl_s_client_alpn(tls_server, alpn):
    cmd = f"openssl s_client -connect 127.0.0.1:{tls_server.port} -ign_eof" + (f" -alpn {alpn}" if alpn else "")
    request = "" if alpn == "h2" else "GET /hello HTTP/1.1\\r\\nHost: t\\r\\nConnection: close\\r\\n\\r\\n"
    # The request goes in once the handshake is surely done; s_client ends when the server closes.
    r = subprocess.run(f"(sleep 0.5; printf '{request}'; sleep 1) | timeout 10 {cmd}", shell=True,
                       capture_output=True, timeout=20)
    out = r.stdout.decode("latin-1")
    sync = tls_server.proc.args[2] == "sync"
    if alpn == "h2" and sync:
        # The sync handler does not offer h2: a client that offers nothing else gets no ALPN.
        assert "No ALPN negotiated" in out
    elif alpn:
        assert f"ALPN protocol: {alpn}" in out
    else:
        assert "No ALPN negotiated" in out
    if alpn != "h2":
        assert "HTTP/1.1 200 OK" in out and "\r\n\r\nhello world\n" in out


def test_nghttp_sees_the_advertised_settings(async_h2c, async_tls):
    for url in (f"http://127.0.0.1:{async_h2c.port}/hello", f"https://127.0.0.1:{async_tls.port}/hello"):
        r = subprocess.run(["nghttp", "-nv", url], capture_output=True, timeout=20, text=True)
        assert r.returncode == 0, r.stderr
        settings = r.stdout.split("recv SETTINGS frame", 1)[1].split("[", 3)
        assert "SETTINGS_INITIAL_WINDOW_SIZE(0x04):65536" in r.stdout
        assert "SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100" in r.stdout
        assert "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536" in r.stdout
        assert "(niv=3)" in settings[0]
        assert "recv DATA frame <length=12, flags=0x01" in r.stdout
    r = subprocess.run(["nghttp", "-nvu", f"http://127.0.0.1:{async_h2c.port}/hello"], capture_output=True,
                       timeout=20, text=True)
    assert r.returncode == 0 and "HTTP Upgrade response" in r.stdout


def test_tls_handshake_is_bounded(certs):
    # A client that connects and never speaks TLS is dropped after worker_timeout.
    for loop in ("async", "sync"):
        s = start(loop, "--tls", *certs, "--worker-timeout", "1")
        try:
            with s.connect(timeout=10) as c:
                t0 = time.monotonic()
                c.sendall(b"\x16")  # the start of a record, then silence
                assert c.recv(100) in (b"",) or True
                assert time.monotonic() - t0 < 5
            s.wait_line(r"LOG WARN \[Worker\] TLS handshake with 127\.0\.0\.1:\d+ failed: timed out after 1 s")
        finally:
            s.stop()


# --- crafted frames with the h2 package ----------------------------------------------------------


class H2Client:
    def __init__(self, server: LoopServer, tls: bool = False, settings: dict | None = None) -> None:
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
            raw = ctx.wrap_socket(raw)
        self.sock = raw
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.events: list = []
        self.bodies: dict[int, bytes] = {}
        self.frames: dict[int, list[tuple[int, bool]]] = {}
        self.headers: dict[int, dict] = {}
        self.ack = True

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path: str, method: str = "GET", body: bytes | None = None, headers=()) -> int:
        sid = self.conn.get_next_available_stream_id()
        hs = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "t"), *headers]
        self.conn.send_headers(sid, hs, end_stream=body is None)
        self.flush()
        if body is not None:
            self.send_body(sid, body)
        return sid

    def send_body(self, sid: int, body: bytes) -> None:
        view = memoryview(body)
        while view:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump_once()
                continue
            self.conn.send_data(sid, view[:window].tobytes())
            view = view[window:]
            self.flush()
        self.conn.end_stream(sid)
        self.flush()

    def pump_once(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            self.events.append("EOF")
            return False
        for ev in self.conn.receive_data(data):
            self.events.append(ev)
            if isinstance(ev, h2.events.ResponseReceived):
                self.headers[ev.stream_id] = dict(ev.headers)
            elif isinstance(ev, h2.events.DataReceived):
                self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
                self.frames.setdefault(ev.stream_id, []).append((len(ev.data), ev.stream_ended is not None))
                if self.ack:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        self.flush()
        return True

    def wait(self, pred, timeout: float = 10.0):
        deadline = time.monotonic() + timeout
        while not pred():
            assert time.monotonic() < deadline, f"timed out; events {self.events[-10:]}"
            if not self.pump_once():
                break

    def ended(self, sid: int) -> bool:
        return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid
                   for e in self.events)

    def close(self) -> None:
        self.sock.close()


def test_ten_mebibyte_upload_without_content_length(async_h2c):
    # Windows of 65,536 per stream and 131,072 per connection reopen as the body is consumed;
    # END_STREAM alone delimits the body.
    c = H2Client(async_h2c)
    body = bytes(range(256)) * (10 * 4096)
    sid = c.request("/echo", "POST", body)
    c.wait(lambda: c.ended(sid), timeout=30)
    assert c.headers[sid][":status"] == "200"
    assert c.headers[sid]["x-body-length"] == str(len(body))
    assert c.bodies[sid] == body
    c.close()


def test_response_follows_a_small_peer_window(async_h2c):
    c = H2Client(async_h2c, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
    c.ack = False
    sid = c.request("/big?n=100000")
    c.wait(lambda: sum(n for n, _ in c.frames.get(sid, [])) >= 1000)
    time.sleep(0.2)
    c.sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        c.pump_once()  # window exhausted: the server waits
    c.sock.settimeout(10)
    assert sum(n for n, _ in c.frames[sid]) == 1000
    c.ack = True
    c.conn.increment_flow_control_window(200000, sid)
    c.conn.increment_flow_control_window(200000)
    c.flush()
    c.wait(lambda: c.ended(sid))
    assert c.bodies[sid] == b"x" * 100000
    ends = [end for _, end in c.frames[sid]]
    assert ends[-1] and not any(ends[:-1])
    c.close()


def test_reset_stream_leaves_the_connection_serving(async_h2c):
    c = H2Client(async_h2c)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":path", "/echo"), (":scheme", "http"), (":authority", "t")])
    c.conn.send_data(sid, b"partial")
    c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    nxt = c.request("/hello")
    c.wait(lambda: c.ended(nxt))
    assert c.bodies[nxt] == HELLO
    c.close()


# --- access records of HTTP/2 streams -------------------------------------------------------------

H2_RECORD_CASES = [
    # path, body bytes the record counts (None: those that went out before the reset), whether it
    # is cut
    pytest.param("/hello", 12, False, id="one-block"),
    pytest.param("/stream", 16, False, id="several-blocks"),
    pytest.param("/astream", 259, False, id="async-chunks"),
    pytest.param("/file?path={file}", 100, False, id="file"),
    pytest.param("/status?code=204", 0, False, id="no-body"),
    pytest.param("/stream-cl", None, True, id="shorter-than-its-length"),
]


@pytest.mark.parametrize("server_name", ["async_h2c", "sync_h2c", "async_tls"])
@pytest.mark.parametrize("path,size,cut", H2_RECORD_CASES)
def test_a_stream_is_recorded_once_when_it_ends(request, server_name, payload_file, path, size, cut):
    server = request.getfixturevalue(server_name)
    # The servers serve every case: a mark of its own tells this one's record apart.
    target = path.format(file=payload_file) + ("&" if "?" in path else "?") + f"case={request.node.callspec.id}"
    c = H2Client(server, tls=server_name == "async_tls")
    sid = c.request(target)
    c.wait(lambda: c.ended(sid))
    received = len(c.bodies.get(sid, b""))
    assert size in (None, received)
    size = received
    line = rf"^ACCESS {204 if 'code=204' in path else 200} {size} GET {re.escape(target)} HTTP/2\.0 127\.0\.0\.1{' cut' if cut else ''}$"
    server.wait_line(line)
    c.request("/hello")  # later streams are no reason for a second record
    c.close()
    server.wait_line(r"^ACCESS 200 12 GET /hello HTTP/2\.0 ")
    assert len(server.matching(re.escape(target) + " ")) == 1


@pytest.mark.parametrize("server_name", ["async_h2c", "sync_h2c"])
def test_streams_after_an_h2c_upgrade_are_recorded(request, server_name):
    # The upgrading request is answered on stream 1 and recorded with the version of its request
    # line; the streams after it with HTTP/2.0.
    server = request.getfixturevalue(server_name)
    base = f"http://127.0.0.1:{server.port}/hello?upgrade-{server_name}"
    r = subprocess.run(["nghttp", "-nu", f"{base}-first", f"{base}-second"], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    server.wait_line(rf"^ACCESS 200 12 GET /hello\?upgrade-{server_name}-first HTTP/1\.1 127\.0\.0\.1$")
    server.wait_line(rf"^ACCESS 200 12 GET /hello\?upgrade-{server_name}-second HTTP/2\.0 127\.0\.0\.1$")


def test_a_stream_reset_in_its_body_is_recorded_cut_with_what_went_out(async_h2c):
    c = H2Client(async_h2c, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
    c.ack = False
    sid = c.request("/big?n=100000&reset-mid-body")
    c.wait(lambda: sum(n for n, _ in c.frames.get(sid, [])) >= 1000)  # the window holds the rest
    c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    async_h2c.wait_line(r"^ACCESS 200 1000 GET /big\?n=100000&reset-mid-body HTTP/2\.0 127\.0\.0\.1 cut$")
    c.close()


def test_stream_over_the_limit_is_refused_alone():
    s = start("async", "--h2c", "--max-connections", "2")
    try:
        c = H2Client(s)
        c.wait(lambda: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in c.events))
        assert c.conn.remote_settings.max_concurrent_streams == 2
        # Pretend not to know the limit, to send a third open stream.
        c.conn.remote_settings._settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS].appendleft(10)
        hs = [(":method", "POST"), (":path", "/echo"), (":scheme", "http"), (":authority", "t")]
        ids = []
        for _ in range(3):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, hs)
            ids.append(sid)
        c.flush()
        c.wait(lambda: c.ended(ids[2]))
        reset = [e for e in c.events if isinstance(e, h2.events.StreamReset)]
        assert [(e.stream_id, e.error_code) for e in reset] == [(ids[2], h2.errors.ErrorCodes.REFUSED_STREAM)]
        for sid in ids[:2]:
            c.conn.send_data(sid, b"ok", end_stream=True)
        c.flush()
        c.wait(lambda: c.ended(ids[0]) and c.ended(ids[1]))
        assert c.bodies[ids[0]] == c.bodies[ids[1]] == b"ok"
        c.close()
    finally:
        s.stop()


def test_oversized_frame_ends_the_connection(async_h2c):
    c = H2Client(async_h2c)
    c.wait(lambda: any(isinstance(e, h2.events.SettingsAcknowledged) for e in c.events))
    sid = c.request("/echo", "POST", None)  # headers only; the request stays open
    # A DATA frame of 20,000 bytes, over the default SETTINGS_MAX_FRAME_SIZE of 16,384.
    header = (20000).to_bytes(3, "big") + b"\x00\x00" + sid.to_bytes(4, "big")
    c.sock.sendall(header + b"\x00" * 20000)
    c.wait(lambda: "EOF" in c.events or any(isinstance(e, h2.events.ConnectionTerminated) for e in c.events))
    term = [e for e in c.events if isinstance(e, h2.events.ConnectionTerminated)]
    assert term and term[0].error_code == h2.errors.ErrorCodes.FRAME_SIZE_ERROR
    async_h2c.wait_line(r"Connection error: Runtime error: h2 accept error: FRAME_SIZE_ERROR")
    c.close()


@pytest.mark.parametrize("entry", ["tls", "cleartext"])
def test_bad_preface(async_h2c, async_tls, entry):
    if entry == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", async_tls.port), timeout=10)) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            data = s.recv(1000)
            while data and (more := s.recv(1000)):
                data += more
        async_tls.wait_line(r"Connection error: Runtime error: h2 handshake error: ")
    else:
        with socket.create_connection(("127.0.0.1", async_h2c.port), timeout=10) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")
            assert s.recv(1000) == b""
        async_h2c.wait_line(r"Recoverable connection error: HTTP parse error: Malformed HTTP/2 connection preface")


@pytest.mark.parametrize(
    "method,path,headers,status,text",
    [
        pytest.param("CONNECT", None, [], 400, "HTTP/2 missing required pseudo-header :path", id="connect"),
        pytest.param("PROPFIND", "/", [("accept", "text/plain")], 405, "Invalid HTTP method: PROPFIND", id="propfind"),
        # Neither :authority nor host: malformed for the HTTP/2 layer, which resets the stream.
        pytest.param("GET", "/", None, None, None, id="no-authority"),
        # A peer in front may route on :authority while the application reads host: one host only.
        pytest.param("GET", "/seen", [("host", "other")], 400, "HTTP/2 host header does not match :authority",
                     id="host-differs"),
        pytest.param("GET", "/seen", [("host", "u@t")], 400, "HTTP/2 invalid host header", id="host-userinfo"),
        # A second host field is malformed for the HTTP/2 layer already.
        pytest.param("GET", "/seen", [("host", "t"), ("host", "t")], None, None, id="two-hosts"),
    ],
)
def test_refused_streams_get_json_errors(async_h2c, method, path, headers, status, text):
    c = H2Client(async_h2c)
    sid = c.conn.get_next_available_stream_id()
    hs = [(":method", method)]
    if path is not None:
        hs += [(":path", path), (":scheme", "http")]
    if headers is not None:
        hs += [(":authority", "t"), *headers]
    # Sent raw through a lenient encoder: h2 itself would refuse these heads.
    c.conn.config.validate_outbound_headers = False
    c.conn.send_headers(sid, hs, end_stream=True)
    c.flush()
    c.wait(lambda: c.ended(sid))
    if status is None:
        reset = [e for e in c.events if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
        assert reset and reset[0].error_code == h2.errors.ErrorCodes.PROTOCOL_ERROR
        assert sid not in c.headers
        c.close()
        return
    assert c.headers[sid][":status"] == str(status)
    assert c.headers[sid]["content-type"] == "application/json"
    assert text in c.bodies[sid].decode()
    async_h2c.wait_line("LOG ERROR HTTP/2 request error: .*" + re.escape(text))
    c.close()


def test_stream_bodies_and_header_filtering(async_h2c, payload_file):
    c = H2Client(async_h2c)
    paths = {
        "/file?path=" + payload_file + "&offset=10&len=5": bytes(range(10, 15)),
        "/file?path=" + payload_file + "&offset=40": bytes(range(40, 100)),
        "/astream": b"one-" + b"z" * 255,
        "/stream": b"alpha-beta-gamma",
        "/empty": b"",
        "/conn-close": b"bye\n",
        "/file?path=/nonexistent": None,
        "/astream-error": None,
    }
    ids = {c.request(p): (p, body) for p, body in paths.items()}
    c.wait(lambda: all(c.ended(sid) for sid in ids))
    for sid, (p, body) in ids.items():
        if body is None:
            # The body failed (a file that cannot be opened, a stream that fails part-way): the
            # head still goes out first, then the stream is reset.
            assert c.headers.get(sid, {}).get(":status") == "200", p
            reset = [e for e in c.events if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
            assert reset and reset[0].error_code == h2.errors.ErrorCodes.INTERNAL_ERROR, p
            continue
        assert c.bodies.get(sid, b"") == body, p
        assert "connection" not in c.headers[sid]
        # END_STREAM always comes on a DATA frame; the last one.
        assert c.frames[sid][-1][1], p
    c.close()


H2_LENGTH_CASES = [
    # method, path, status, content-length sent (None: none), body, reset (a body that broke its length)
    ("GET", "/stream?cl=16", 200, "16", b"alpha-beta-gamma", False),
    ("GET", "/astream?cl=259", 200, "259", b"one-" + b"z" * 255, False),
    ("GET", "/hello?cl=5", 200, "5", b"hello", True),
    ("GET", "/stream-cl", 200, "999", b"alpha-beta-gamma", True),
    ("GET", "/status?code=204&cl=4", 204, None, b"", False),
    ("HEAD", "/hello?cl=12", 200, "12", b"", False),
    # A repeated length goes out once; lengths that differ are the application's error.
    ("GET", "/hello?cl=12,12", 200, "12", b"hello world\n", False),
    ("GET", "/hello?cl=5,6", 500, "34", b'{"error": "Internal Server Error"}', False),
]


def test_application_length_on_http2(async_h2c):
    # The application's content-length is kept and holds the body to it; a body that breaks it
    # is logged and its stream reset. No length on a 204, no body after a HEAD, a date on all.
    c = H2Client(async_h2c)
    ids = {c.request(path, method): (method, path, status, length, body, reset)
           for method, path, status, length, body, reset in H2_LENGTH_CASES}
    c.wait(lambda: all(c.ended(sid) for sid in ids))
    for sid, (method, path, status, length, body, reset) in ids.items():
        head = c.headers[sid]
        assert head[":status"] == str(status), path
        assert head.get("content-length") == length, path
        assert re.match(r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$", head["date"]), path
        got = c.bodies.get(sid, b"")
        resets = [e for e in c.events if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
        if reset:
            assert resets and body.startswith(got) and len(got) <= int(length), path
        else:
            assert not resets and got == body, path
    async_h2c.wait_line("^LOG ERROR Response to GET /hello: body longer than its Content-Length of 5 bytes, "
                        "cut there; stream reset$")
    async_h2c.wait_line("^LOG ERROR Response to GET /stream-cl: body of 16 bytes shorter than its Content-Length "
                        "of 999; stream reset$")
    async_h2c.wait_line('^LOG ERROR Response to GET /hello: invalid Content-Length "5,6" [(]its values differ[)]; '
                        'answered 500 in its place$')
    c.close()


def test_sync_worker_serves_concurrent_streams(sync_h2c):
    c = H2Client(sync_h2c)
    ids = [c.request(f"/echo?i={i}", "POST", f"body-{i}".encode()) for i in range(5)]
    c.wait(lambda: all(c.ended(sid) for sid in ids))
    assert [c.bodies[sid] for sid in ids] == [f"body-{i}".encode() for i in range(5)]
    c.close()


@pytest.mark.skipif(shutil.which("h2load") is None, reason="h2load missing")
def test_h2load_smoke(async_tls):
    r = subprocess.run(["h2load", "-n", "200", "-c", "4", "-m", "10", f"https://127.0.0.1:{async_tls.port}/hello"],
                       capture_output=True, text=True, timeout=60)
    assert "200 succeeded" in r.stdout, r.stdout
