"""Known HTTP/2 denial-of-service patterns against a real async worker: HPACK bombs, rapid reset
and CONTINUATION floods. Each abusive connection must end with GOAWAY, the worker's memory must
stay within a bound over its idle size, and a second, well-behaved client must be served all along.
A connection that holds many slow streams gets its share of the worker, never all of it.
"""

import socket
import threading
import time
from pathlib import Path

import hpack
import httpx
import pytest

from test_asgi_worker import start_worker, stop_worker
from test_bounded_memory import block, serve  # noqa: F401 (serve is a fixture)
from test_http2_flow_control import H2Client, certs, start  # noqa: F401 (certs is a fixture)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, CONTINUATION = 0, 1, 3, 4, 7, 9
END_STREAM, END_HEADERS = 0x1, 0x4
PROTOCOL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 1, 7, 8, 11

RSS_BOUND = 64 * 1024 * 1024
ATTACK_SECONDS = 2.0
MIN_CONNECTIONS = 5


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(first: int, prefix_bits: int, value: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(value % 128 | 128)
        value //= 128
    return bytes(out + bytes([value]))


# GET http://a/ from the static table, :authority as a literal that is not indexed.
GET_ROOT = b"\x82\x86\x84\x01\x01a"
# One 4,000-byte field entered into the dynamic table (index 62), and a one-byte reference to it:
# each reference decodes to 4,038 bytes of header list.
BOMB_ENTRY = b"\x40" + hpack_int(0, 7, 6) + b"x-bomb" + hpack_int(0, 7, 4000) + b"b" * 4000
BOMB_REF = b"\xbe"


class RawClient:
    """An HTTP/2 client that writes frames as given (a well-behaved library would refuse to), with a
    thread that reads the server's frames until the connection ends."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.frames: list[tuple[int, int, int, bytes]] = []
        self.ended = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.send(PREFACE + frame(SETTINGS, 0, 0, b""))

    def _read(self) -> None:
        buf = b""
        try:
            while chunk := self.sock.recv(65536):
                buf += chunk
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    n = int.from_bytes(buf[:3], "big")
                    self.frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]))
                    buf = buf[9 + n:]
        except OSError:
            pass
        self.ended.set()

    def send(self, data: bytes) -> None:
        try:
            self.sock.sendall(data)
        except OSError:  # the server has closed the connection: what it sent is still read
            pass

    def goaway_code(self) -> int | None:
        """The error code of the server's GOAWAY, once the connection has ended."""
        assert self.ended.wait(20), "the server did not end the abusive connection"
        self.sock.close()
        codes = [int.from_bytes(p[4:8], "big") for kind, _, _, p in self.frames if kind == GOAWAY]
        return codes[0] if codes else None

    def statuses(self) -> list[str]:
        decoder = hpack.Decoder()
        return [dict(decoder.decode(p)).get(":status") for kind, _, _, p in self.frames if kind == HEADERS]


def hpack_bomb(port: int) -> RawClient:
    c = RawClient(port)
    # The first stream enters the field and refers to it 12,000 times (48 MB decoded); every later
    # one refers to it 16,000 times. Each is one frame of at most 16,384 bytes.
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, GET_ROOT + BOMB_ENTRY + BOMB_REF * 12000))
    for sid in range(3, 3 + 2 * 15, 2):
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, sid, GET_ROOT + BOMB_REF * 16000))
    return c


def hpack_bomb_across_streams(port: int) -> RawClient:
    c = RawClient(port)
    # Each stream stays just under the header list bound (16 copies, about 64 KB) and open, so its
    # head is held: 15 bytes on the wire for 64 KB kept by the server.
    c.send(frame(HEADERS, END_HEADERS, 1, GET_ROOT + BOMB_ENTRY + BOMB_REF * 15))
    c.send(b"".join(frame(HEADERS, END_HEADERS, sid, GET_ROOT + BOMB_REF * 16) for sid in range(3, 2 * 1000, 2)))
    return c


def rapid_reset(port: int) -> RawClient:
    c = RawClient(port)
    pairs = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, sid, GET_ROOT) + frame(RST_STREAM, 0, sid, CANCEL.to_bytes(4, "big"))
                     for sid in range(1, 2 * 2000, 2))
    c.send(pairs)
    return c


def continuation_flood(port: int, decoded: bool) -> RawClient:
    c = RawClient(port)
    if decoded:  # few frames, each decoding to 64 MB
        c.send(frame(HEADERS, END_STREAM, 1, GET_ROOT + BOMB_ENTRY))
        for _ in range(100):
            c.send(frame(CONTINUATION, 0, 1, BOMB_REF * 16000))
    else:  # many small frames
        field = b"\x00\x03x-a\x01b"
        c.send(frame(HEADERS, END_STREAM, 1, GET_ROOT) + frame(CONTINUATION, 0, 1, field) * 20000)
    return c


def rss(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class NormalClient:
    """A well-behaved HTTP/2 client asking for pages in a loop until stopped."""

    def __init__(self, url: str) -> None:
        self.client = httpx.Client(base_url=url, http1=False, http2=True, timeout=20)
        self.done: list[float] = []
        self.failures: list[str] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def get(self, path: str) -> httpx.Response:
        r = self.client.get(path)
        assert r.status_code == 200 and r.http_version == "HTTP/2", r
        return r

    def _run(self) -> None:
        while not self.stop.is_set():
            try:
                r = self.client.get("/page")
                if r.status_code != 200 or len(r.content) != 20000:
                    self.failures.append(f"{r.status_code} {len(r.content)}")
                else:
                    self.done.append(time.monotonic())
            except httpx.HTTPError as e:
                self.failures.append(repr(e))

    def calls(self) -> int:
        """The application's call count before this request."""
        return int(self.get("/calls").text.split()[0])


@pytest.fixture
def worker(mervane_cmd, tmp_path):
    w = start_worker(mervane_cmd, tmp_path, "conformance_app:app", "--h2c")
    yield w
    stop_worker(w)


@pytest.mark.parametrize(
    "attack,codes",
    [
        pytest.param(hpack_bomb, {ENHANCE_YOUR_CALM}, id="hpack-bomb"),
        pytest.param(hpack_bomb_across_streams, {ENHANCE_YOUR_CALM}, id="hpack-bomb-across-streams"),
        pytest.param(rapid_reset, {ENHANCE_YOUR_CALM}, id="rapid-reset"),
        pytest.param(lambda port: continuation_flood(port, decoded=False), {PROTOCOL_ERROR, ENHANCE_YOUR_CALM},
                     id="continuation-flood-frames"),
        pytest.param(lambda port: continuation_flood(port, decoded=True), {PROTOCOL_ERROR, ENHANCE_YOUR_CALM},
                     id="continuation-flood-decoded"),
    ],
)
def test_abusive_connections_are_ended_and_bounded(request, worker, attack, codes):
    normal = NormalClient(worker.url)
    request.addfinalizer(normal.client.close)  # an open connection would hold up the worker's stop
    normal.get("/page")
    calls_before = normal.calls()
    idle = rss(worker.proc.pid)
    peak = idle
    normal.thread.start()
    started = time.monotonic()
    connections = 0
    statuses: list[str] = []
    try:
        while connections < MIN_CONNECTIONS or time.monotonic() - started < ATTACK_SECONDS:
            assert time.monotonic() - started < 60, "attacks took too long"
            c = attack(worker.port)
            code = c.goaway_code()
            assert code in codes, (code, c.frames[-3:])
            statuses += c.statuses()
            connections += 1
            peak = max(peak, rss(worker.proc.pid))
        ended = time.monotonic()
        # The well-behaved client was served while the attacks went on, and after them.
        assert any(started <= t <= ended for t in normal.done), worker.output()
    finally:
        normal.stop.set()
        normal.thread.join(30)
    assert not normal.failures, normal.failures
    normal.get("/page")
    peak = max(peak, rss(worker.proc.pid))
    assert peak - idle < RSS_BOUND, f"RSS grew from {idle >> 20} MiB to {peak >> 20} MiB"
    abusive_calls = normal.calls() - calls_before - 1 - (len(normal.done) + 1)

    if attack is hpack_bomb:
        # Oversized header lists are refused with 431 (those still queued when the GOAWAY goes out
        # are not sent), and none is served.
        assert "431" in statuses and set(statuses) == {"431"}, statuses
    if attack is rapid_reset:
        # A stream reset before it was served never reaches the application (it did 1,000 times
        # and more per connection): only a stream whose reset came in a later read than its
        # request, and whose task ran in between, can slip through now and then.
        assert abusive_calls <= max(2, connections // 10), (abusive_calls, connections)


@pytest.mark.parametrize(
    "tls,extra,share",
    [
        pytest.param(False, (), 100, id="h2c"),
        pytest.param(True, (), 100, id="tls"),
        pytest.param(False, ("--asgi-max-inflight", "8"), 4, id="h2c-8-places"),
    ],
)
def test_one_connection_takes_only_its_share_of_the_worker(serve, certs, tls, extra, share):  # noqa: F811
    # A client opens 300 streams on one connection whose applications wait (for a gate): the
    # connection gets its share of the worker's in-flight places, the streams beyond it are refused
    # (REFUSED_STREAM, to be retried) rather than left waiting for a place, and a second client's
    # requests are answered while the first client's streams are still held.
    w = start(serve, certs, tls, *extra)
    hog = H2Client(w.port, tls)
    held = [hog.request("GET", "/held") for _ in range(300)]  # sent before the server's limit is read
    deadline = time.monotonic() + 30
    while len(hog.resets) < len(held) - share:
        assert hog.pump(timeout=1), "the server closed the connection"
        assert time.monotonic() < deadline, f"{len(hog.resets)} streams refused"
    assert set(hog.resets.values()) == {REFUSED_STREAM}
    other = H2Client(w.port, tls)
    sids = [other.request("GET", "/download?n=1") for _ in range(4)]
    assert [other.response(sid) for sid in sids] == [(b"200", block(0))] * 4
    other.close()
    assert not hog.done, "the held streams were answered before the gate opened"
    gate = H2Client(w.port, tls)
    assert gate.response(gate.request("GET", "/gate?open=1"))[0] == b"200"
    gate.close()
    served = [sid for sid in held if sid not in hog.resets]
    assert len(served) == share
    for sid in served:
        assert hog.response(sid)[0] == b"200"
    assert len(hog.resets) == len(held) - share
    hog.close()
