"""Request framing through both HTTP/1 loops, in the default and the strict mode.

Every case sends one request and, in the same write, a second one behind it. A request the
server accepts is answered with what the application saw (method, path, query, body length), and
the request behind it is served only when the connection may be reused. A refused request gets
its status with "connection: close", and nothing behind it is ever served: the bytes after a
request the server could not frame are exactly what a proxy in front might read differently.
"""

from __future__ import annotations

import json

import pytest

from http1_server import LoopServer, Reader, find_server_binary

pytestmark = pytest.mark.skipif(find_server_binary() is None, reason="mervane_test_server is not built")

BEHIND = b"GET /seen?behind HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
SMUGGLED = b"GET /seen?smuggled HTTP/1.1\r\nHost: t\r\n\r\n"
CHUNKED_HELLO = b"5\r\nhello\r\n0\r\n\r\n"


def post(headers: bytes, body: bytes = b"", version: bytes = b"HTTP/1.1") -> bytes:
    return b"POST /seen " + version + b"\r\nHost: t\r\n" + headers + b"\r\n" + body


def chunked(body: bytes, extra: bytes = b"") -> bytes:
    return post(b"Transfer-Encoding: chunked\r\n" + extra, body)


def head(request_line: bytes, headers: bytes = b"") -> bytes:
    # More than the 24 bytes of the entry's preface sniff, so the HTTP/1 loop reads every head.
    return request_line + b"\r\nHost: t\r\nUser-Agent: framing-test\r\n" + headers + b"\r\n"


def hosts(*values: bytes, request_line: bytes = b"GET /seen HTTP/1.1") -> bytes:
    """A head with one Host line per value (none when no value is given)."""
    return request_line + b"\r\n" + b"".join(b"Host: %s\r\n" % v for v in values) + b"User-Agent: framing-test\r\n\r\n"


class Served:
    """Accepted: 200 with what the application saw (and, when `host` is given, the Host it was
    given); `reused` says whether BEHIND is served next."""

    def __init__(self, seen: str, reused: bool = True, host: str | None = None) -> None:
        self.seen, self.reused, self.host = seen, reused, host


class Refused:
    def __init__(self, status: int, error: str | None = None) -> None:
        self.status, self.error = status, error


def case(id: str, raw: bytes, default, strict=None):
    return pytest.param(raw, default, strict or default, id=id)


CASES = [
    # --- Content-Length: digits only, one value ---------------------------------------------------
    case("length", post(b"Content-Length: 5\r\n", b"hello"), Served("POST /seen - 5")),
    case("length-list-of-equal-values", post(b"Content-Length: 5, 5\r\n", b"hello"), Served("POST /seen - 5")),
    case("length-lines-equal", post(b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello"), Served("POST /seen - 5")),
    case("length-letters", post(b"Content-Length: abc\r\n", b"hello"), Refused(400, "HTTP parse error: Invalid Content-Length")),
    case("length-negative", post(b"Content-Length: -35\r\n", b"hello"), Refused(400)),
    case("length-plus", post(b"Content-Length: +5\r\n", b"hello"), Refused(400)),
    case("length-hex", post(b"Content-Length: 0x23\r\n", b"hello"), Refused(400)),
    case("length-empty", post(b"Content-Length:\r\n", b"hello"), Refused(400)),
    case("length-two-numbers", post(b"Content-Length: 35 35\r\n", b"hello"), Refused(400)),
    case("length-list-of-different-values", post(b"Content-Length: 35, 36\r\n", b"hello"), Refused(400)),
    case("length-decimal-point", post(b"Content-Length: 35.0\r\n", b"hello"), Refused(400)),
    case("length-beyond-64-bits", post(b"Content-Length: 18446744073709551616\r\n", b"hello"), Refused(400)),
    case("length-lines-differ", post(b"Content-Length: 5\r\nContent-Length: 6\r\n", b"hello!"),
         Refused(400, "HTTP parse error: Conflicting Content-Length headers")),
    case("length-invalid-hides-a-request", post(b"Content-Length: abc\r\n", SMUGGLED), Refused(400)),
    # --- Transfer-Encoding: one list over all lines; the final coding is chunked, once -----------
    case("chunked", chunked(CHUNKED_HELLO), Served("POST /seen - 5")),
    case("chunked-any-case", post(b"Transfer-Encoding: ChUnKeD\r\n", CHUNKED_HELLO), Served("POST /seen - 5")),
    case("chunked-empty", chunked(b"0\r\n\r\n"), Served("POST /seen - 0")),
    case("identity-line-then-chunked-line",
         post(b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", CHUNKED_HELLO), Refused(501)),
    case("coding-xchunked", post(b"Transfer-Encoding: xchunked\r\n", CHUNKED_HELLO),
         Refused(501, "HTTP parse error: Unsupported transfer coding: xchunked")),
    case("coding-quoted", post(b'Transfer-Encoding: "chunked"\r\n', CHUNKED_HELLO),
         Refused(400, "HTTP parse error: Invalid Transfer-Encoding")),
    case("coding-with-parameter", post(b"Transfer-Encoding: chunked;q=1\r\n", CHUNKED_HELLO), Refused(400)),
    case("chunked-then-identity", post(b"Transfer-Encoding: chunked, identity\r\n", CHUNKED_HELLO), Refused(400)),
    case("chunked-twice", post(b"Transfer-Encoding: chunked, chunked\r\n", CHUNKED_HELLO), Refused(400)),
    case("coding-gzip", post(b"Transfer-Encoding: gzip\r\n", b"hello"), Refused(501)),
    case("coding-gzip-then-chunked", post(b"Transfer-Encoding: gzip, chunked\r\n", CHUNKED_HELLO), Refused(501)),
    case("coding-not-final-hides-a-request", post(b"Transfer-Encoding: chunked, identity\r\n", b"0\r\n\r\n" + SMUGGLED),
         Refused(400)),
    # Both framings: read as chunked, then the connection closes (strict mode refuses it).
    case("length-and-chunked", post(b"Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", CHUNKED_HELLO),
         Served("POST /seen - 5", reused=False),
         Refused(400, "HTTP parse error: Conflicting Content-Length and Transfer-Encoding")),
    # HTTP/1.0 has no transfer codings: a peer may have framed this otherwise, so it is the last.
    case("chunked-on-http10",
         post(b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", CHUNKED_HELLO, b"HTTP/1.0"),
         Served("POST /seen - 5", reused=False)),
    # --- chunk sizes: hex digits; extensions read and ignored ------------------------------------
    case("chunk-extension", chunked(b"5;name=value\r\nhello\r\n0\r\n\r\n"), Served("POST /seen - 5")),
    case("chunk-extension-quoted", chunked(b'5; a="b c"\r\nhello\r\n0;x\r\n\r\n'), Served("POST /seen - 5")),
    case("chunk-trailer", chunked(b"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"), Served("POST /seen - 5")),
    case("chunk-size-plus", chunked(b"+5\r\nhello\r\n0\r\n\r\n"), Refused(400, "HTTP parse error: Invalid chunk size")),
    case("chunk-size-minus", chunked(b"-5\r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-size-0x", chunked(b"0x5\r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-size-blank-before", chunked(b" 5\r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-size-blank-after", chunked(b"5 \r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-size-bare-lf", chunked(b"5\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-extension-bare-lf", chunked(b"5;a\n\r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-data-longer-than-size", chunked(b"3\r\nhello\r\n0\r\n\r\n"), Refused(400)),
    case("chunk-trailer-bare-lf-hides-a-request", chunked(b"0\r\nX: a\n\r\n" + SMUGGLED), Refused(400)),
    # No limit on a chunked body's size: a large one reaches the application as it arrives.
    case("chunks-over-16-mib", chunked(b"1000001\r\n" + b"z" * 0x1000001 + b"\r\n0\r\n\r\n"),
         Served("POST /seen - 16777217")),
    # --- heads -----------------------------------------------------------------------------------
    case("space-before-colon", head(b"GET /seen HTTP/1.1", b"X-A : b\r\n"), Refused(400)),
    case("obs-fold", head(b"GET /seen HTTP/1.1", b"X-A: b\r\n c\r\n"), Refused(400)),
    case("bare-lf-lines", b"GET /seen HTTP/1.1\nHost: t\n\n", Refused(400, "HTTP parse error: Invalid HTTP request: invalid new line")),
    case("bare-cr-in-value", head(b"GET /seen HTTP/1.1", b"X-A: b\rc\r\n"), Refused(400)),
    case("nul-in-value", head(b"GET /seen HTTP/1.1", b"X-A: b\x00c\r\n"), Refused(400)),
    case("no-colon", head(b"GET /seen HTTP/1.1", b"X-A\r\n"), Refused(400)),
    case("double-space", head(b"GET  /seen HTTP/1.1"), Refused(400)),
    case("no-version", head(b"GET /seen"), Refused(400)),
    case("version-1-10", head(b"GET /seen HTTP/1.10"), Refused(400)),
    case("version-2", head(b"GET /seen HTTP/2.0"), Refused(505, "Invalid HTTP version: HTTP/2.0")),
    case("version-0-9", head(b"GET /seen HTTP/0.9"), Refused(505)),
    case("too-many-headers", head(b"GET /seen HTTP/1.1", b"".join(b"X-%d: v\r\n" % i for i in range(65))), Refused(431)),
    # Far over the limit, so that the head cannot end in the read that crosses it.
    case("head-over-limit", head(b"GET /seen HTTP/1.1", b"X-Pad: " + b"a" * (4 << 20) + b"\r\n"),
         Refused(431, "HTTP parse error: Request headers too large")),
    case("target-over-limit", head(b"GET /" + b"p" * (4 << 20) + b" HTTP/1.1"), Refused(414)),
    case("method-outside-the-nine", head(b"PROPFIND /seen HTTP/1.1"), Refused(405, "Invalid HTTP method: PROPFIND")),
    case("method-brew", head(b"BREW /seen HTTP/1.1"), Refused(405)),
    # Method names are case-sensitive: "get" is an unknown method, never GET.
    case("method-lower-case", head(b"get /seen HTTP/1.1"), Refused(405, "Invalid HTTP method: get")),
    case("method-mixed-case", head(b"GeT /seen HTTP/1.1"), Refused(405)),
    case("http10-keep-alive", head(b"GET /seen HTTP/1.0", b"Connection: keep-alive\r\n"), Served("GET /seen - 0")),
    # --- Connection: one list over all its lines -------------------------------------------------
    case("connection-close-on-a-second-line", head(b"GET /seen HTTP/1.1", b"Connection: keep-alive\r\nConnection: close\r\n"),
         Served("GET /seen - 0", reused=False)),
    case("connection-upgrade-then-close", head(b"GET /seen HTTP/1.1", b"Connection: upgrade\r\nConnection: close\r\n"),
         Served("GET /seen - 0", reused=False)),
    case("connection-close-on-a-second-line-http10",
         head(b"GET /seen HTTP/1.0", b"Connection: keep-alive\r\nConnection: close\r\n"), Served("GET /seen - 0", reused=False)),
    # --- target forms, each for its methods -------------------------------------------------------
    case("target-relative", head(b"GET a/b HTTP/1.1"), Refused(400, "HTTP parse error: Invalid request target")),
    case("target-asterisk-get", head(b"GET * HTTP/1.1"), Refused(400)),
    case("target-asterisk-options", head(b"OPTIONS * HTTP/1.1"), Served("OPTIONS * - 0")),
    case("target-authority-get", head(b"GET t.example:443 HTTP/1.1"), Refused(400)),
    case("target-raw-utf8", head(b"GET /caf\xc3\xa9 HTTP/1.1"), Refused(400)),
    case("target-raw-high-byte-far-in", head(b"GET /" + b"a" * 40 + b"\xff HTTP/1.1"), Refused(400)),
    case("target-control-byte", head(b"GET /a\x01b HTTP/1.1"), Refused(400)),
    # CONNECT opens no tunnel: its answer (without a length, being a 2xx) is the connection's last,
    # and the bytes after it are never served as a request.
    case("connect-authority-form", head(b"CONNECT t.example:443 HTTP/1.1"), Served("connected\n", reused=False)),
    case("connect-origin-form", head(b"CONNECT /seen HTTP/1.1"), Refused(400)),
    # --- targets ---------------------------------------------------------------------------------
    # The target's authority, not the Host line beside it, is the host the application sees.
    case("absolute-form", head(b"GET http://a.example/seen?q=1 HTTP/1.1"), Served("GET /seen q=1 0", host="a.example")),
    case("absolute-form-with-port", head(b"GET https://a.example:8443/seen HTTP/1.1"), Served("GET /seen - 0")),
    case("fragment", head(b"GET /seen?q=1#frag HTTP/1.1"), Served("GET /seen q=1 0")),
    case("absolute-form-fragment", head(b"GET http://a.example/seen#f?x HTTP/1.1"), Served("GET /seen - 0")),
    case("absolute-form-empty-host", hosts(b"", request_line=b"GET http://a.example/seen HTTP/1.1"),
         Refused(400, "HTTP parse error: Invalid Host header")),
    case("absolute-form-userinfo", head(b"GET http://u@t/seen HTTP/1.1"),
         Refused(400, "HTTP parse error: Invalid authority in request target")),
    # --- Host: one line, one valid host; none only where the mode allows it ----------------------
    case("host-with-port", hosts(b"a.example:8080"), Served("GET /seen - 0", host="a.example:8080")),
    case("host-ipv6", hosts(b"[::1]:8000"), Served("GET /seen - 0", host="[::1]:8000")),
    case("host-empty", hosts(b""), Served("GET /seen - 0", host="")),
    case("host-missing", hosts(), Served("GET /seen - 0"), Refused(400, "Missing required header: Host")),
    case("host-missing-http10", hosts(request_line=b"GET /seen HTTP/1.0"), Served("GET /seen - 0", reused=False)),
    case("host-two-lines", hosts(b"a.example", b"b.example"), Refused(400, "HTTP parse error: Multiple Host headers")),
    case("host-two-lines-same", hosts(b"a.example", b"a.example"), Refused(400)),
    case("host-two-lines-http10", hosts(b"a", b"b", request_line=b"GET /seen HTTP/1.0"), Refused(400)),
    case("host-two-lines-hide-a-request", post(b"Host: u\r\nContent-Length: %d\r\n" % len(SMUGGLED), SMUGGLED),
         Refused(400)),
    case("host-list", hosts(b"a.example, b.example"), Refused(400, "HTTP parse error: Invalid Host header")),
    case("host-blank-inside", hosts(b"a .example"), Refused(400)),
    case("host-userinfo", hosts(b"u@a.example"), Refused(400)),
    case("host-path", hosts(b"a.example/x"), Refused(400)),
    case("host-port-not-a-number", hosts(b"a.example:8x"), Refused(400)),
    case("host-is-a-uri", hosts(b"http://b.example/"), Refused(400)),
]


@pytest.fixture(scope="module", params=[("sync", False), ("async", False), ("sync", True), ("async", True)],
                ids=["sync", "async", "sync-strict", "async-strict"])
def server(request):
    loop, strict = request.param
    s = LoopServer(loop, "--threads", "2", *(["--strict"] if strict else []))
    s.strict = strict
    yield s
    s.stop()


def send_and_read(server: LoopServer, raw: bytes):
    """Sends the request and BEHIND in one write; returns the responses read until the server closes."""
    with server.connect() as s:
        try:
            s.sendall(raw + BEHIND)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a refusal can close before a large request is all sent
        r = Reader(s)
        assert r.at_eof(), "the connection was left open"
        responses = []
        while r.buf:
            responses.append(r.read_response())
        return responses


@pytest.mark.parametrize("raw,default,strict", CASES)
def test_request_framing(server, raw, default, strict):
    want = strict if server.strict else default
    responses = send_and_read(server, raw)
    assert responses, "no answer"
    first = responses[0]
    assert all(b"smuggled" not in r.body for r in responses)
    if isinstance(want, Refused):
        assert first.status == want.status, first.body
        assert first.header("connection") == "close"
        if want.status == 405:
            assert first.header("allow") == "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS, TRACE, CONNECT"
        error = json.loads(first.body)["error"]
        if want.error:
            assert error == want.error
        assert len(responses) == 1, "a request behind a refused one was served"
        return
    assert first.status == 200, first.body
    assert first.body.decode() == want.seen
    if raw.startswith(b"CONNECT"):
        assert first.header("content-length") is None and first.header("transfer-encoding") is None
    if want.host is not None:
        assert first.header("x-seen-host") == want.host
    if want.reused:
        assert [r.body for r in responses[1:]] == [b"GET /seen behind 0"]
    else:
        assert len(responses) == 1


def test_refusal_body_follows_accept_and_is_logged():
    # A refused request whose head was read has its access record, and the Accept header chooses
    # the error body as for any other error; a head that could not be read is answered in JSON.
    for loop in ("sync", "async"):
        s = LoopServer(loop)
        try:
            (resp,) = send_and_read(s, post(b"Accept: text/html\r\nContent-Length: x\r\n", b"abc"))
            assert resp.status == 400
            assert resp.header("content-type") == "text/plain; charset=utf-8"
            assert resp.body == b"Error: HTTP parse error: Invalid Content-Length"
            s.wait_line(r"^ACCESS 400 \d+ POST /seen HTTP/1.1")
            s.wait_line(r"LOG WARN .*Invalid Content-Length")
            (resp,) = send_and_read(s, head(b"GET /seen HTTP/1.1", b"Accept: text/html\r\nBad Header\r\n"))
            assert resp.status == 400 and resp.status_line.startswith("HTTP/1.1 ")
            assert json.loads(resp.body) == {"error": "HTTP parse error: Invalid HTTP request: invalid header name"}
        finally:
            s.stop()


def test_refusal_reaches_a_client_that_keeps_sending():
    # The client is still sending a large body when the refusal goes out: it reads the answer, and
    # the server survives the bytes it never reads.
    for loop in ("sync", "async"):
        s = LoopServer(loop)
        try:
            with s.connect() as c:
                c.sendall(post(b"Content-Length: 1x\r\n"))
                resp = Reader(c).read_response()
                assert resp.status == 400
                try:
                    c.sendall(b"z" * (1 << 20))
                except (BrokenPipeError, ConnectionResetError):
                    pass
            (again,) = send_and_read(s, head(b"GET /seen HTTP/1.1", b"Connection: close\r\n"))
            assert again.body == b"GET /seen - 0"
        finally:
            s.stop()


def test_h2c_entry_answers_what_it_does_not_upgrade():
    # With h2c on, the entry reads the whole head first: a method outside the nine and a head over
    # the limit are answered by the HTTP/1 loop rather than closed.
    for loop in ("sync", "async"):
        s = LoopServer(loop, "--h2c")
        try:
            (resp,) = send_and_read(s, head(b"PROPFIND / HTTP/1.1", b"Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                                                    b"HTTP2-Settings: AAMAAABk\r\n"))
            assert resp.status == 405
            (resp,) = send_and_read(s, head(b"GET / HTTP/1.1", b"X-Pad: " + b"a" * (4 << 20) + b"\r\n"))
            assert resp.status == 431
            (resp,) = send_and_read(s, b"GET /seen HTTP/1.1\nHost: t\n\n")
            assert resp.status == 400
        finally:
            s.stop()
