"""ControlClient against live masters over their control socket, and the client's own guarantees
(no interpreter freeze, exclusive use) against stand-in servers."""

import os
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

from e2e_support import children, cmdline, free_port, running, wait_until, workers_of
from mervane import ControlClient, DEFAULT_CONTROL_SOCKET

ROOT = Path(__file__).resolve().parents[2]


class Master:
    """A master started from the console command with its control socket in `directory`."""

    def __init__(self, mervane_cmd, directory: Path, *extra: str, workers: int = 2, app: bool = True,
                 socket_path: Path | None = None):
        self.socket = socket_path or directory / "c.sock"
        self.port = free_port()
        args = [*mervane_cmd, "run"] + (["examples.hello:app", "-w", str(workers)] if app else [])
        args += ["-p", str(self.port), "--control-socket", str(self.socket), *extra]
        self.proc = subprocess.Popen(args, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.workers = workers

    @property
    def pid(self) -> int:
        return self.proc.pid

    def worker_pids(self) -> dict[str, int]:
        return workers_of(self.pid)

    def ready(self, **client_args) -> ControlClient:
        """Waits until the control socket answers and every worker runs; returns a client."""
        def connect():
            try:
                c = ControlClient(str(self.socket), **client_args)
            except RuntimeError:
                return None
            rows = c.get_workers()
            return c if len(rows) == self.workers and all(r["state"] == "running" for r in rows) else None
        client = wait_until(connect, 30, 0.1)
        assert client, f"the master never answered on its control socket: {self.output()}"
        return client

    def output(self) -> str:
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stdout.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            left = children(self.pid)
            self.proc.kill()
            self.proc.wait(10)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


@pytest.fixture
def masters(mervane_cmd, short_dir):
    started = []

    def start(*extra, **kwargs) -> Master:
        m = Master(mervane_cmd, short_dir, *extra, **kwargs)
        started.append(m)
        return m

    yield start
    for m in started:
        m.kill()


def option_value(args: list[str], name: str) -> str | None:
    """The value of `name` in a command line, given as "name=value" or as "name value"."""
    for i, a in enumerate(args):
        if a.startswith(name + "="):
            return a[len(name) + 1:]
        if a == name and i + 1 < len(args):
            return args[i + 1]
    return None


def pids_changed(master: Master, before: dict[str, int]) -> bool:
    now = master.worker_pids()
    return set(now) == set(before) and all(now[i] != before[i] for i in before)


# ---- the actions -----------------------------------------------------------------------------


def test_status_workers_and_config(masters):
    m = masters("--control-auth-token", "s3cret")
    c = m.ready(auth_token="s3cret", client_name="tests")
    status = c.get_status()
    assert list(status) == ["version", "pid", "bind_addr", "worker_count", "worker_class", "app_module",
                            "app_callable", "uptime_secs"]
    assert status["version"] == "0.1.0" and status["pid"] == m.pid
    assert status["bind_addr"] == f"127.0.0.1:{m.port}"
    assert (status["worker_count"], status["worker_class"]) == (2, "sync")
    assert (status["app_module"], status["app_callable"]) == ("examples.hello", "app")

    rows = c.get_workers()
    assert [list(r) for r in rows] == [["id", "pid", "state", "restarts", "uptime_secs"]] * 2
    assert {r["id"]: r["pid"] for r in rows} == {int(i): p for i, p in m.worker_pids().items()}

    config = c.show_config()
    assert f'control_socket = "{m.socket}"\n' in config
    assert 'control_auth_token = "***"\n' in config and "workers = 2\n" in config


def test_argument_errors_send_nothing(masters):
    c = masters().ready()
    cases = [
        (lambda: c.scale_to(-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: c.scale_to(None), TypeError, "argument 'workers': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: c.restart_worker(2**32, None), OverflowError, "out of range integral type conversion attempted"),
        (lambda: c.restart_worker(None, 1), TypeError, "argument 'graceful': 'int' object cannot be cast as 'bool'"),
        (lambda: c.reload_config(None), TypeError, None),
        (lambda: c.shutdown(), TypeError, None),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        if text:
            assert str(info.value) == text
    # Nothing reached the master: the same connection goes on.
    assert c.get_status()["worker_count"] == 2


def test_scale_up_and_down(masters):
    m = masters()
    c = m.ready()
    assert c.scale_to(2) == "worker count unchanged"
    assert c.scale_to(4) == "scaled up by 2 workers"
    assert wait_until(lambda: sorted(m.worker_pids()) == ["0", "1", "2", "3"], 20)
    assert c.scale_to(1) == "scale down initiated for 3 workers"
    assert wait_until(lambda: [r["id"] for r in c.get_workers()] == [0], 20)
    assert wait_until(lambda: list(m.worker_pids()) == ["0"], 20)
    assert c.get_status()["worker_count"] == 1
    # A typo must not fork the machine to its knees: above the bound nothing starts.
    with pytest.raises(RuntimeError, match="command_failed - Runtime error: Cannot scale to 100000 workers: at most 256"):
        c.scale_to(100000)
    assert c.get_status()["worker_count"] == 1
    m.proc.send_signal(signal.SIGTERM)
    assert m.proc.wait(20) == 0


@pytest.mark.parametrize("graceful", [True, False], ids=["graceful", "killed"])
def test_restart_one_worker(masters, graceful):
    m = masters()
    c = m.ready()
    before = m.worker_pids()
    assert c.restart_worker(1, graceful) == "restart scheduled for 1 workers"
    assert wait_until(lambda: (w := m.worker_pids()).get("1") not in (None, before["1"]) and len(w) == 2, 20)
    assert m.worker_pids()["0"] == before["0"]
    row = next(r for r in c.get_workers() if r["id"] == 1)
    assert row["restarts"] == 0, "a requested restart is not a crash"

    before = m.worker_pids()
    assert c.restart_worker(None, None) == "restart scheduled for 2 workers"
    assert wait_until(lambda: pids_changed(m, before), 20)


@pytest.mark.parametrize("rolling", [True, False], ids=["rolling", "all_at_once"])
def test_reload(masters, short_dir, rolling):
    m = masters()
    c = m.ready()
    text = c.show_config()
    assert "keepalive_timeout = 5\n" in text
    path = short_dir / "next.toml"
    path.write_text(text.replace("keepalive_timeout = 5\n", "keepalive_timeout = 7\n"))
    before = m.worker_pids()
    expected = "config reloaded; rolling restart initiated" if rolling else "config reloaded; restart initiated"
    assert c.reload_config(str(path), rolling) == expected
    assert "keepalive_timeout = 7\n" in c.show_config()
    assert wait_until(lambda: pids_changed(m, before), 30)
    assert wait_until(lambda: all(option_value(cmdline(p), "--keepalive") == "7" for p in m.worker_pids().values()), 10)

    # The master now knows the file: a reload without a path reads it again.
    before = m.worker_pids()
    assert c.reload_config(None, False) == "config reloaded; restart initiated"
    assert wait_until(lambda: pids_changed(m, before), 30)

    with pytest.raises(RuntimeError) as info:
        c.reload_config(str(short_dir / "missing.toml"), None)
    assert str(info.value) == ("remote error: command_failed - Configuration error: Failed to read config: "
                               "No such file or directory (os error 2)")


def test_reload_without_path_never_reads_the_sectioned_start_file(masters, short_dir):
    config = short_dir / "mervane.toml"
    config.write_text(textwrap.dedent("""\
        [workers]
        count = 2
        [app]
        module = "examples.hello"
        callable = "app"
        """))
    m = masters("-c", str(config), app=False)
    c = m.ready()
    before = m.worker_pids()
    with pytest.raises(RuntimeError) as info:
        c.reload_config(None, None)
    assert str(info.value).startswith("remote error: missing_config_path - No config path available; provide a path")
    assert str(config) in str(info.value)
    assert m.worker_pids() == before


@pytest.mark.parametrize("graceful", [True, False], ids=["graceful", "killed"])
def test_shutdown(masters, graceful):
    m = masters()
    c = m.ready()
    pids = list(m.worker_pids().values())
    try:
        assert c.shutdown(graceful) == "shutdown initiated"
    except RuntimeError as e:
        # The master answers once the workers are gone; a slow graceful stop outlasts its 2 s wait.
        assert graceful and str(e) == "remote error: timeout - Command timed out"
    assert m.proc.wait(20) == 0
    assert not any(running(p) for p in pids)


EMBEDDED = textwrap.dedent("""\
    import os, sys, time
    from mervane import ControlClient, MervaneServer
    path, port = sys.argv[1], int(sys.argv[2])
    s = MervaneServer("examples.hello", "app", port=port, workers=1, control_socket=path)
    s.start()
    deadline = time.monotonic() + 30
    while True:
        try:
            c = ControlClient(path)
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    print("own pid", c.get_status()["pid"] == os.getpid())
    try:
        print(c.shutdown(True))
    except RuntimeError as e:  # a slow graceful stop outlasts the 2 s wait
        print("shutdown initiated" if str(e) == "remote error: timeout - Command timed out" else e)
    s.stop()
    print("stopped")
    """)


def test_a_master_run_from_python_is_driven_and_stopped_the_same_way(short_dir):
    done = subprocess.run([sys.executable, "-c", EMBEDDED, str(short_dir / "c.sock"), str(free_port())], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == ["own pid True", "shutdown initiated", "stopped"], done.stderr


# ---- access -------------------------------------------------------------------------------------


def test_auth_token(masters):
    m = masters("--control-auth-token", "s3cret")
    m.ready(auth_token="s3cret")
    with pytest.raises(RuntimeError) as wrong:
        ControlClient(str(m.socket), auth_token="s3cret!")
    assert str(wrong.value) == "remote error: authentication_failed - Invalid control auth token"
    with pytest.raises(RuntimeError) as missing:
        ControlClient(str(m.socket))
    assert str(missing.value) in ("io error: failed to fill whole buffer",
                                  "io error: Connection reset by peer (os error 104)")


def as_nobody(socket_path: str) -> str:
    """ControlClient(...).get_status() run as user nobody in a forked child; its outcome. (A new
    interpreter might not be readable by nobody; a fork needs nothing from the file system.)"""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process: the child only does this
        pid = os.fork()
    if pid == 0:
        outcome = "unknown"
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            outcome = "status pid %d" % ControlClient(socket_path, read_timeout_ms=5000).get_status()["pid"]
        except BaseException as e:  # noqa: BLE001 - every outcome goes back to the parent
            outcome = str(e)
        finally:
            os.write(write_end, outcome.encode())
            os._exit(0)
    os.close(write_end)
    os.waitpid(pid, 0)
    with os.fdopen(read_end, "rb") as f:
        return f.read().decode()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
@pytest.mark.parametrize("acl", ["same_user", "off"])
def test_acl_against_another_user(masters, short_dir, acl):
    short_dir.chmod(0o755)
    m = masters("--control-acl-mode", acl, "--control-socket-mode", "666")
    m.ready()
    outcome = as_nobody(str(m.socket))
    if acl == "off":
        assert outcome == f"status pid {m.pid}"
    else:
        # Closed before anything is read: the hello may not even go out.
        assert outcome in ("io error: failed to fill whole buffer", "io error: Connection reset by peer (os error 104)",
                           "io error: Broken pipe (os error 32)")


# ---- frames a ControlClient never sends ------------------------------------------------------------


def frame(kind: int, payload: bytes = b"", magic: bytes = b"MRVC") -> bytes:
    return struct.pack("<4sBBHI", magic, 1, kind, 0, len(payload)) + payload


def read_frame(s: socket.socket) -> tuple[int, bytes] | None:
    """The next frame, or None when the server closed the connection."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(12)
    if header is None:
        return None
    magic, version, kind, _, length = struct.unpack("<4sBBHI", header)
    payload = exactly(length)
    return None if payload is None else (kind, payload)


def raw_subscribed(path: Path) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(str(path))
    s.sendall(frame(1, b"\x00\x00"))
    assert read_frame(s) == (2, b"\x01")
    return s


@pytest.mark.parametrize("bad", [
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    frame(6, b"1234"),
    frame(3, b"\x01\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x00"),
], ids=["garbage", "short_ping", "undecodable_action"])
def test_bad_frames_close_only_their_connection(masters, bad):
    m = masters()
    client = m.ready()
    with raw_subscribed(m.socket) as s:
        s.sendall(frame(6, b"12345678"))
        assert read_frame(s) == (7, b"12345678")
        s.sendall(bad)
        assert read_frame(s) is None
    assert client.get_status()["pid"] == m.pid
    assert ControlClient(str(m.socket)).get_workers()


# ---- one server per socket --------------------------------------------------------------------------


def test_a_second_server_never_takes_a_running_servers_socket(masters):
    first = masters()
    client = first.ready()
    second = masters(socket_path=first.socket)
    # The socket is claimed before any worker starts: once the second's workers run, it has tried.
    assert wait_until(lambda: len(second.worker_pids()) == 2, 30)
    assert client.get_status()["pid"] == first.pid
    assert ControlClient(str(first.socket)).get_status()["pid"] == first.pid
    # The operator hears of it where they look, with the other server and the way out named.
    second.proc.send_signal(signal.SIGTERM)
    assert second.proc.wait(20) == 0
    said = second.output()
    assert (f"Warning: this server runs without a control socket: Runtime error: Control IPC bind error: "
            f"{first.socket} is in use by another running server (PID {first.pid}). "
            "Give it a socket of its own with --control-socket PATH.") in said, said
    # A server that stops takes its socket with it: a later client finds nothing, not a dead socket.
    first.proc.send_signal(signal.SIGTERM)
    assert first.proc.wait(20) == 0
    assert not first.socket.exists() and not Path(f"{first.socket}.lock").exists()


DEFAULT_PATH_SCRIPT = textwrap.dedent("""\
    import subprocess, sys, time
    from pathlib import Path
    from mervane import ControlClient, DEFAULT_CONTROL_SOCKET
    cmd, ports = sys.argv[1:-2], sys.argv[-2:]

    def wait_for(cond):
        deadline = time.monotonic() + 30
        while not (value := cond()):
            if time.monotonic() > deadline:
                raise TimeoutError
            time.sleep(0.05)
        return value

    def status():
        try:
            return ControlClient().get_status()
        except RuntimeError:
            return None

    def has_children(pid):
        return any(p.read_text().split() for p in Path(f"/proc/{pid}/task").glob("*/children"))

    started = []
    try:
        for port in ports:
            started.append(subprocess.Popen([*cmd, "run", "examples.hello:app", "-w", "1", "-p", port],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # The socket is claimed before the worker starts.
            wait_for(lambda: has_children(started[-1].pid))
            print(DEFAULT_CONTROL_SOCKET, wait_for(status)["pid"] == started[0].pid)
    finally:
        for p in started:
            p.terminate()
            p.wait(20)
    """)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for a private /tmp")
def test_default_socket_is_reached_without_a_path(mervane_cmd):
    # Other tests' masters use the default path too; a private /tmp keeps this one to itself.
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a mount namespace here")
    # The checkout (and its virtual environment) may itself live under /tmp, as a CI clone can:
    # keep the old /tmp reachable at /mnt and bind the checkout back into the private one.
    shell = 'mount --bind /tmp /mnt && mount -t tmpfs tmpfs /tmp'
    root = Path(ROOT).resolve()
    if root.is_relative_to("/tmp"):
        top = root.relative_to("/tmp").parts[0]
        shell += f' && mkdir /tmp/{top} && mount --bind /mnt/{top} /tmp/{top}'
    shell += ' && exec "$@"'
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", shell, "sh", sys.executable, "-c", DEFAULT_PATH_SCRIPT, *mervane_cmd,
         str(free_port()), str(free_port())],
        cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == [f"{DEFAULT_CONTROL_SOCKET} True"] * 2, done.stderr


# ---- the client itself ---------------------------------------------------------------------------


def test_greeting_does_not_freeze_the_interpreter(short_dir):
    # A socket that accepts (the kernel queues the connection) but never answers.
    path = short_dir / "silent.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
        silent.bind(str(path))
        silent.listen(1)
        ticks = 0
        stop = threading.Event()

        def count():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                time.sleep(0.01)

        counter = threading.Thread(target=count)
        counter.start()
        started = time.monotonic()
        try:
            with pytest.raises(RuntimeError) as info:
                ControlClient(str(path))  # no read time-out given: the greeting's own 5 s bound
        finally:
            stop.set()
            counter.join()
        elapsed = time.monotonic() - started
    assert str(info.value) == "io error: Resource temporarily unavailable (os error 11)"
    assert 4 <= elapsed < 30
    assert ticks > 50, "other Python threads ran while the client waited"


def test_second_use_while_a_call_waits_is_refused(short_dir):
    path = short_dir / "slow.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(1)
    release = threading.Event()
    action_read = threading.Event()

    def serve():
        conn, _ = listener.accept()
        with conn:
            assert read_frame(conn)[0] == 1
            conn.sendall(frame(2, b"\x01"))
            read_frame(conn)  # the action, never answered until released
            action_read.set()
            release.wait(10)

    server = threading.Thread(target=serve)
    server.start()
    try:
        client = ControlClient(str(path), read_timeout_ms=10000)
        outcome = []
        waiting = threading.Thread(target=lambda: outcome.append(pytest.raises(RuntimeError, client.get_status)))
        waiting.start()
        assert action_read.wait(10)  # the first call has sent its action and waits for the answer
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            client.get_workers()
        release.set()
        waiting.join(20)
        assert str(outcome[0].value) == "io error: failed to fill whole buffer"
        with pytest.raises(RuntimeError, match="^io error: connection is broken; create a new client$"):
            client.get_status()
    finally:
        release.set()
        server.join(20)
        listener.close()
