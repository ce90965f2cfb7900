"""Helpers shared by the tests that start real server processes."""

import fcntl
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path


_PORTS_PER_PROCESS = 400
_next_port: int | None = None
# Ports this process has reserved: port -> the open lock file that holds the reservation.
_reserved: dict[int, int] = {}


def _reserve(port: int) -> bool:
    """Claims `port` for this process against every other test process on the machine, for as long
    as this process lives: two test runs at once on one machine (from two checkouts, say) draw
    from the same blocks. The kernel drops the lock when the process ends, however it ends."""
    if port in _reserved:
        return True
    directory = os.path.join(tempfile.gettempdir(), "mervane-test-ports")
    try:
        os.makedirs(directory, exist_ok=True)
        fd = os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:  # no shared place to coordinate in: the bind check alone has to do
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved[port] = fd
    return True


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now, for this test process alone.

    Workers bind with SO_REUSEPORT, so two servers handed the same port would silently share its
    connections (one test's requests answered by another test's worker). bind(0) cannot promise
    that across parallel test processes, so each pytest-xdist process draws from a block of its
    own, below the kernel's ephemeral range that bind(0) and outgoing connections use, and holds a
    lock on each port it hands out, so that another test run on the machine skips it.
    """
    global _next_port
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) % 30 if worker[2:].isdigit() else 0
    # MERVANE_TEST_PORT_BASE moves the blocks (the port locks already keep two runs at once apart).
    base = int(os.environ.get("MERVANE_TEST_PORT_BASE", "20000")) + index * _PORTS_PER_PROCESS
    if _next_port is None:
        _next_port = base
    for _ in range(_PORTS_PER_PROCESS):
        port = _next_port
        _next_port = base + (port - base + 1) % _PORTS_PER_PROCESS
        if not _reserve(port):
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port left in this test process's block")


def pids_with_arg(text: str) -> list[int]:
    """Pids of processes whose command line holds `text` (a path unique to one test)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def terminate(proc: subprocess.Popen, timeout: float = 20) -> tuple:
    """Ends `proc` with SIGTERM, or SIGKILL once `timeout` has passed; returns (stdout, stderr)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()


def end_group(proc: subprocess.Popen) -> None:
    """Ends a server started in a process group of its own: `terminate`, then SIGKILL to what is
    left of the group (a worker that a failed test left behind)."""
    terminate(proc)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def wait_until(cond, timeout: float = 10.0, step: float = 0.02):
    """Calls `cond` until it returns something true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while not (value := cond()) and time.monotonic() < deadline:
        time.sleep(step)
    return value


def answers_200(port: int, timeout: float = 5.0) -> bool:
    """Whether `GET /` on a new connection to 127.0.0.1:`port` is answered 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            return s.recv(64).split(b" ", 2)[1:2] == [b"200"]
    except (OSError, IndexError):
        return False


def get_once(port: int, query: str = "", timeout: float = 10) -> tuple[int, str]:
    """`GET /?query` on a connection of its own to 127.0.0.1:`port`: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /?{query} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def when_listening(connect, timeout: float = 10.0):
    """`connect()` (a `LoggingClient` or `ControlClient` made on a server's Unix socket) once that
    socket is there and listening: called again while it fails because the file is missing or
    nothing listens on it yet, within `timeout` seconds; any other failure is raised at once."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return connect()
        except RuntimeError as e:
            absent = str(e).endswith(("(os error 2)", "(os error 111)"))
            if not absent or time.monotonic() >= deadline:
                raise
        time.sleep(0.02)


def running(pid: int) -> bool:
    """Whether `pid` is alive and not a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def children(pid: int) -> list[int]:
    """The direct children of `pid`, from every one of its threads."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            pass
    return found


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]
    except OSError:
        return []


def workers_of(master: int) -> dict[str, int]:
    """worker id -> pid of the master's live worker processes."""
    found = {}
    for pid in children(master):
        args = cmdline(pid)
        if "--worker-mode" in args and running(pid):
            found[args[args.index("--worker-id") + 1]] = pid
    return found


def self_signed_cert(directory: Path) -> tuple[str, str]:
    """A throw-away certificate and key for localhost, made with the openssl command in `directory`."""
    cert, key = Path(directory) / "cert.pem", Path(directory) / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return str(cert), str(key)


class LogSocket:
    """A stand-in for the logger daemon: listens on a Unix socket (give its path to a worker as
    MERVANE_LOG_SOCKET) and keeps every byte the worker writes there, so that a test can wait for a
    record's text."""

    def __init__(self, path: Path) -> None:
        self.path = str(path)
        self.received = bytearray()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.path)
        self._listener.listen(4)
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn: socket.socket) -> None:
        with conn:
            while data := conn.recv(65536):
                with self._lock:
                    self.received += data

    def saw(self, text: str, timeout: float = 10.0) -> bool:
        """Waits, bounded, until a record holding `text` has arrived."""
        needle = text.encode()
        return bool(wait_until(lambda: needle in self.received, timeout=timeout))

    def close(self) -> None:
        self._listener.close()
