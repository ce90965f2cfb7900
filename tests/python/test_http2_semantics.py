"""What an ASGI application sees of an HTTP/2 request, and what becomes of a response head a client
cannot take, through a real async worker over h2c and TLS: :authority is the host, a host without
a port names the scheme's default (over HTTP/1.1 too), cookie crumbs arrive as one field, a
response head over the bound fails its own stream at once, and HEADERS on a stream that is not
open (an id the client skipped, a stream finished however long ago) ends the connection."""

import json
import time

import h2.settings
import httpx
import pytest

from e2e_support import LogSocket
from test_bounded_memory import serve  # noqa: F401 (a fixture)
from test_http2_abuse import END_HEADERS, END_STREAM, GET_ROOT, HEADERS, PROTOCOL_ERROR, frame

STREAM_CLOSED = 5
from test_http2_flow_control import H2Client, certs, start  # noqa: F401 (certs is a fixture)

MAX_HEADER_LIST_SIZE = h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE


@pytest.fixture(params=["h2c", "tls"])
def worker(request, serve, certs, tmp_path):  # noqa: F811
    log = LogSocket(tmp_path / "log.sock")
    w = start(serve, certs, request.param == "tls", "--log-stdout", log_socket=log.path)  # logging on
    w.log = log
    yield w
    log.close()


# The port of a host that names none: the scheme's default, 443 over TLS and 80 without.
DEFAULT_PORT = "default"


@pytest.mark.parametrize(
    "authority,headers,status,hosts,server,cookies",
    [
        pytest.param("example.test:8443", [], b"200", ["example.test:8443"], ["example.test", 8443], [],
                     id="authority-alone"),
        pytest.param("example.test", [], b"200", ["example.test"], ["example.test", DEFAULT_PORT], [],
                     id="authority-without-port"),
        pytest.param("Example.test", [("host", "example.TEST")], b"200", ["example.TEST"],
                     ["example.TEST", DEFAULT_PORT], [], id="same-host-field"),
        pytest.param(None, [("host", "h:81")], b"200", ["h:81"], ["h", 81], [], id="host-field-alone"),
        pytest.param("a.test", [("host", "b.test")], b"400", None, None, None, id="hosts-differ"),
        pytest.param("user@a.test", [], b"400", None, None, None, id="userinfo"),
        pytest.param("t", [("cookie", "a=1"), ("accept", "*/*"), ("cookie", "b=2; c=3")], b"200", ["t"],
                     ["t", DEFAULT_PORT], ["a=1; b=2; c=3"], id="cookie-crumbs"),
    ],
)
def test_application_sees_one_host_and_one_cookie_field(worker, authority, headers, status, hosts, server, cookies):
    c = H2Client(worker.port, worker.tls)
    got_status, body = c.response(c.request("GET", "/scope", authority=authority, headers=headers))
    assert got_status == status, body
    if status == b"200":
        seen = json.loads(body)
        assert [v for k, v in seen["headers"] if k == "host"] == hosts
        assert seen["headers"][0][0] == "host"
        if server[1] == DEFAULT_PORT:
            server = [server[0], 443 if worker.tls else 80]
        assert seen["server"] == server
        assert [v for k, v in seen["headers"] if k == "cookie"] == cookies
    c.close()


def test_http1_host_without_port_names_the_schemes_default(worker):
    scheme = "https" if worker.tls else "http"
    r = httpx.get(f"{scheme}://127.0.0.1:{worker.port}/scope", headers={"host": "example.test"}, verify=False,
                  timeout=20)
    assert r.status_code == 200 and r.http_version == "HTTP/1.1", r
    assert r.json()["server"] == ["example.test", 443 if worker.tls else 80]


@pytest.mark.parametrize(
    "client_limit,size,status",
    [
        pytest.param(1 << 20, 100_000, b"200", id="100KB-to-a-client-that-takes-it"),
        pytest.param(None, 100_000, b"500", id="100KB-over-the-clients-64KiB"),
        pytest.param(16 << 20, 1_500_000, b"500", id="over-the-servers-bound"),
    ],
)
def test_response_head_is_sent_or_fails_its_stream_alone(worker, client_limit, size, status):
    c = H2Client(worker.port, worker.tls, settings={MAX_HEADER_LIST_SIZE: client_limit} if client_limit else None)
    started = time.monotonic()
    big = c.request("GET", f"/big-head?size={size}")
    beside = c.request("GET", "/download?n=1")
    got_status, body = c.response(big)
    assert time.monotonic() - started < 3, "the stream waited for the connection to be ended"
    assert got_status == status, body
    if status == b"200":
        assert len(c.heads[big][b"x-big"]) == size and body == b"big head"
    else:
        assert b"response header list of" in body
        assert worker.log.saw("HTTP/2 response error: Runtime error: response header list of"), worker.log.received
    # The connection's other streams, and the connection, go on.
    assert c.response(beside)[0] == b"200"
    assert c.response(c.request("GET", "/download?n=1"))[0] == b"200"
    assert c.goaway is None
    c.close()


@pytest.mark.parametrize(
    "opened,late,code",
    [
        pytest.param([3], 1, PROTOCOL_ERROR, id="skipped-id"),
        pytest.param(list(range(1, 83, 2)), 1, STREAM_CLOSED, id="finished-40-streams-ago"),
    ],
)
def test_headers_on_a_stream_that_is_not_open_end_the_connection(worker, opened, late, code):
    # However long ago a stream finished, HEADERS on it (or on an id the client skipped) is answered
    # with GOAWAY: a client is never left waiting for a response that cannot come.
    c = H2Client(worker.port, worker.tls)
    for sid in opened:
        c.conn.send_headers(sid, [(":method", "GET"), (":path", "/download?n=1"), (":scheme", "http"),
                                  (":authority", "t")], end_stream=True)
    c.flush()
    for sid in opened:
        assert c.response(sid)[0] == b"200"
    # As a frame the client library would not send.
    c.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, late, GET_ROOT))
    deadline = time.monotonic() + 10
    while c.pump(timeout=1) and c.goaway is None:
        assert time.monotonic() < deadline, "the connection was not ended"
    assert c.goaway == code
    c.close()
