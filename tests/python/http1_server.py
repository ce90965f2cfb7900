"""Drives the C++ test server of the HTTP/1 connection loops (build target mervane_test_server)."""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def find_server_binary() -> Path | None:
    env = os.environ.get("MERVANE_TEST_SERVER")
    candidates = [Path(env)] if env else []
    candidates += [ROOT / "build" / "asan" / "mervane_test_server", ROOT / "build" / "mervane_test_server"]
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    return None


class LoopServer:
    """One server process; its log and access records are collected from its standard output."""

    def __init__(self, loop: str, *options: str) -> None:
        binary = find_server_binary()
        assert binary is not None, "mervane_test_server is not built"
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        # The server is killed, so the directory of its log socket is ours to remove.
        self._dir = tempfile.mkdtemp(prefix="mervane-test-server-")
        self.proc = subprocess.Popen(
            [str(binary), "--loop", loop, "--log-socket", os.path.join(self._dir, "log.sock"), *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=env,
        )
        self.lines: list[str] = []
        self._cond = threading.Condition()
        first = self.proc.stdout.readline()
        m = re.match(r"PORT (\d+)", first)
        assert m, f"test server did not start: {first!r}"
        self.port = int(m.group(1))
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self) -> None:
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, pattern: str, timeout: float = 5.0, since: int = 0) -> str:
        """The first collected line matching the regular expression, waiting for it; only lines
        from index `since` on count (a mark taken as `len(server.lines)`)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} in {self.lines!r}")
                self._cond.wait(left)

    def matching(self, pattern: str) -> list[str]:
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if rx.search(line)]

    def connect(self, timeout: float = 5.0) -> socket.socket:
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait(timeout=5)
        shutil.rmtree(self._dir, ignore_errors=True)


class Response:
    def __init__(self, status_line: str, headers: list[tuple[str, str]], body: bytes, raw_head: bytes) -> None:
        self.status_line = status_line
        self.status = int(status_line.split()[1])
        self.headers = headers
        self.body = body
        self.raw_head = raw_head

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_names(self) -> list[str]:
        return [k.lower() for k, _ in self.headers]


class Reader:
    """Reads HTTP/1 responses from a raw socket, keeping bytes that follow one response."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.buf = b""

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def read_exact_line(self, line: bytes) -> bytes:
        while len(self.buf) < len(line):
            if not self._fill():
                break
        got, self.buf = self.buf[: len(line)], self.buf[len(line) :]
        return got

    def read_response(self, head_request: bool = False) -> Response:
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                raise ConnectionError(f"closed before a response head: {self.buf!r}")
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = [tuple(part.strip() for part in l.split(":", 1)) for l in lines[1:]]
        resp = Response(lines[0], headers, b"", head + b"\r\n\r\n")
        # These have no body, whatever their fields say (RFC 9112 section 6.3).
        if head_request or resp.status < 200 or resp.status in (204, 304):
            return resp
        te = resp.header("transfer-encoding")
        cl = resp.header("content-length")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    if not self._fill():
                        raise ConnectionError("closed inside a chunked body")
                line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(line, 16)
                while len(self.buf) < size + 2:
                    if not self._fill():
                        raise ConnectionError("closed inside a chunk")
                body += self.buf[:size]
                self.buf = self.buf[size + 2 :]
                if size == 0:
                    break
            resp.body = body
        elif cl is not None:
            n = int(cl)
            while len(self.buf) < n:
                if not self._fill():
                    raise ConnectionError("closed inside a body")
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def at_eof(self, timeout: float = 5.0) -> bool:
        """True when the server closes the connection (after any buffered bytes)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def exchange(server: LoopServer, raw: bytes, count: int = 1, head: bool = False):
    """Sends raw bytes on a new connection and reads `count` responses."""
    with server.connect() as s:
        s.sendall(raw)
        r = Reader(s)
        return [r.read_response(head_request=head) for _ in range(count)]


def get(path: str, extra: str = "", version: str = "HTTP/1.1") -> bytes:
    return f"GET {path} {version}\r\nHost: t\r\n{extra}\r\n".encode()
