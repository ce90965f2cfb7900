"""Start-up as an operator meets it: what was asked for is what runs (settings reach the workers,
log lines are kept and stay with their server), or the start is refused with one clear line."""

import os
import signal
import socket
import stat
import subprocess
from pathlib import Path

import httpx
import pytest

import mervane

from e2e_support import children, free_port, running, terminate, wait_until

ROOT = Path(__file__).resolve().parents[2]


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []


def text_of(path: Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


class Master:
    """`mervane run examples.hello:app` with one worker, its output in files, no log socket given."""

    def __init__(self, mervane_cmd, directory: Path, *args: str, umask: int | None = None,
                 new_session: bool = False, port: int | None = None):
        self.port = port or free_port()
        self.out, self.err = directory / f"out-{self.port}", directory / f"err-{self.port}"
        env = dict(os.environ)
        env.pop("MERVANE_LOG_SOCKET", None)  # each master derives its own
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", "examples.hello:app", "--port", str(self.port), "--workers", "1", *args],
                cwd=ROOT, env=env, stdout=out, stderr=err, start_new_session=new_session,
                preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.seen: set[int] = set()  # every child ever seen, for the clean-up

    def get(self, path: str = "/") -> int | None:
        try:
            return httpx.get(f"http://127.0.0.1:{self.port}{path}", timeout=5).status_code
        except httpx.HTTPError:
            return None

    def serving(self) -> bool:
        return bool(wait_until(lambda: self.get() == 200, 30))

    def children_with(self, word: str) -> list[int]:
        everyone = children(self.proc.pid)
        self.seen.update(everyone)
        return [pid for pid in everyone if word in cmdline(pid)]

    def workers(self) -> list[int]:
        return self.children_with("--worker-mode")

    def daemons(self) -> list[int]:
        return self.children_with("logger-daemon")

    @property
    def log_socket(self) -> Path:
        return Path(f"/tmp/mervane-logger-{self.proc.pid}.sock")

    def stop(self) -> None:
        daemons = self.daemons()
        terminate(self.proc)
        # A daemon ends by itself after its master and then removes its socket: killed, it leaves
        # the socket file behind.
        wait_until(lambda: not any(map(running, daemons)), 10)
        for pid in self.seen:
            if running(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def start_master(mervane_cmd, short_dir):
    started = []

    def start(*args, **options) -> Master:
        m = Master(mervane_cmd, short_dir, *args, **options)
        started.append(m)
        return m

    yield start
    for m in started:
        m.stop()


def status_line(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        return s.makefile("rb").readline().rstrip()


@pytest.mark.parametrize("source", ["option", "file"])
def test_strict_http_reaches_the_workers(start_master, short_dir, source):
    config = short_dir / "strict.toml"
    config.write_text("[server]\nstrict_http = true\n")
    master = start_master(*(["--strict-http"] if source == "option" else ["--config", str(config)]))
    assert master.serving()
    assert all("--strict-http" in cmdline(w) for w in master.workers())
    # Strict mode refuses an HTTP/1.1 request without Host.
    assert status_line(master.port, b"GET / HTTP/1.1\r\n\r\n") == b"HTTP/1.1 400 Bad Request"


def test_log_stdout_prints_access_lines_even_with_a_format_that_looks_like_an_option(start_master):
    # Passed on to the workers as two words, this format used to be read as the option --h2c.
    master = start_master("-l", "--access-log-format=--h2c=%(h)s %(r)s %(s)s")
    assert master.serving()
    assert master.get("/marker") == 200
    line = "--h2c=127.0.0.1 GET /marker HTTP/1.1 200"
    assert wait_until(lambda: line in text_of(master.out), 10), text_of(master.out)[-2000:]


def test_ctrl_c_to_the_process_group_keeps_the_shutdown_lines(start_master, short_dir):
    log = short_dir / "ctrl-c.log"
    master = start_master("--access-log", str(log), new_session=True)
    assert master.serving()
    daemons = master.daemons()
    assert daemons
    os.killpg(master.proc.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
    assert master.proc.wait(20) == 0
    for line in ("[Master] Received shutdown signal", "Process exiting", "Mervane Server stopped gracefully"):
        assert wait_until(lambda: line in text_of(log), 10), f"{line} missing from:\n{text_of(log)}"
    for line in ("[Master] Initiating graceful shutdown", "] Shutting down ", "All workers stopped gracefully",
                 "Mervane Server stopped gracefully"):
        assert text_of(log).count(line) == 1, f"{line} not once in:\n{text_of(log)}"
    assert wait_until(lambda: not any(map(running, daemons)), 10), "the daemon outlived its master"


def test_two_servers_on_default_sockets_keep_their_own_logs(start_master, short_dir):
    logs = short_dir / "a.log", short_dir / "b.log"
    a, b = (start_master("--access-log", str(log), umask=0) for log in logs)
    assert a.serving() and b.serving()
    for m in (a, b):
        # Each master has a socket of its own, owner-only even under umask 000. (The daemon may
        # come up after the worker: its records wait in their queue meanwhile.)
        assert wait_until(m.log_socket.exists, 20)
        assert stat.S_IMODE(m.log_socket.stat().st_mode) == 0o600
    assert a.get("/a1") == 200 and b.get("/b1") == 200
    # Logged before its worker is killed below (a record still queued in a killed process is lost).
    assert wait_until(lambda: "/a1 " in text_of(logs[0]), 10), text_of(logs[0])[-2000:]

    # A worker started after the second server came up still logs to its own server.
    old = a.workers()
    assert old
    os.kill(old[0], signal.SIGKILL)
    assert wait_until(lambda: (w := a.workers()) and w != old, 20), "no worker came back"
    assert a.serving() and a.get("/a2") == 200
    assert wait_until(lambda: "/a2 " in text_of(logs[0]), 10), text_of(logs[0])[-2000:]
    assert wait_until(lambda: "/b1 " in text_of(logs[1]), 10), text_of(logs[1])[-2000:]
    assert "/b1 " not in text_of(logs[0])
    assert "/a1 " not in text_of(logs[1]) and "/a2 " not in text_of(logs[1])

    sockets = [m.log_socket for m in (a, b)]
    for m in (a, b):
        terminate(m.proc)
    assert wait_until(lambda: not any(s.exists() for s in sockets), 10), "log sockets left behind"


def test_a_killed_logger_daemon_is_replaced_and_logging_resumes(start_master, short_dir):
    log = short_dir / "resume.log"
    master = start_master("--access-log", str(log))
    assert master.serving()
    [daemon] = master.daemons()
    os.kill(daemon, signal.SIGKILL)
    notice = f"Logger daemon (PID {daemon}) exited with signal: 9 (SIGKILL); starting a new one"
    assert wait_until(lambda: notice in text_of(master.err), 10), text_of(master.err)
    assert wait_until(lambda: (d := master.daemons()) and d != [daemon], 10)

    # The worker's log client reconnects by itself; a record sent into the dead socket is lost.
    def logged() -> bool:
        master.get("/after")
        return "/after " in text_of(log)

    assert wait_until(logged, 20, step=0.2), text_of(log)[-2000:]


@pytest.fixture(scope="module")
def mismatched_pair(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    for name in ("one", "two"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.crt"), "-days", "1",
                        "-subj", f"/CN={name}"], check=True, capture_output=True)
    return d / "one.crt", d / "two.key"


@pytest.mark.parametrize(
    "case, message",
    [
        ("flat-file", "sets nothing: none of its keys is known (first: key 'host' outside any table)"),
        ("typo-and-refused", "Warning: CONFIG: unknown key 'portt' in table [server] is ignored"),
        ("unwritable-log", "Error: Configuration error: Cannot open the access log '/nonexistent/dir/a.log' for writing"),
        ("mismatched-tls", "cannot be used: TLS config error: "),
        ("taken-port", "address already in use"),
    ],
)
def test_what_cannot_work_is_refused_before_anything_starts(mervane_cmd, short_dir, mismatched_pair, case, message):
    port = free_port()
    config = short_dir / "c.toml"
    holder = None
    if case == "flat-file":
        config.write_text(f'host = "127.0.0.1"\nport = {port}\n')
        args = ["--config", str(config)]
    elif case == "typo-and-refused":
        config.write_text('[server]\nportt = 1\n[logging]\nlevel = "verbose"\n')
        args = ["--config", str(config)]
    elif case == "unwritable-log":
        args = ["--access-log", "/nonexistent/dir/a.log"]
    elif case == "mismatched-tls":
        cert, key = mismatched_pair
        args = ["--ssl-enabled", "--ssl-certfile", str(cert), "--ssl-keyfile", str(key)]
    else:
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)  # as another server's worker
        holder.bind(("127.0.0.1", port))
        holder.listen()
        args = []
    try:
        out = subprocess.run([*mervane_cmd, "run", "examples.hello:app", "--port", str(port), "--workers", "1", *args],
                             cwd=ROOT, capture_output=True, text=True, timeout=60)
    finally:
        if holder:
            holder.close()
    assert out.returncode == 1, (out.stdout, out.stderr)
    assert message.replace("CONFIG", str(config)) in out.stderr
    errors = [line for line in out.stderr.splitlines() if not line.startswith("Warning: ")]
    assert len(errors) == 1 and errors[0].startswith("Error: "), out.stderr
    assert "Address:" not in out.stdout, "nothing may start: no banner"


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_every_announced_socket_accepts_once_the_port_answers(mervane_cmd, short_dir, worker_class):
    # A client started the moment the port first answers finds the event bus and the control
    # socket accepting and every worker listed: nothing the server announces comes later.
    bus, control, port = short_dir / "bus.sock", short_dir / "c.sock", free_port()
    app = ["lifecycle_app:wsgi"] if worker_class == "sync" else ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"]
    env = dict(os.environ)
    env.pop("MERVANE_LOG_SOCKET", None)
    proc = subprocess.Popen(
        [*mervane_cmd, "run", *app, "-p", str(port), "-w", "2", "--plugin-socket", str(bus),
         "--control-socket", str(control), "--access-log", str(short_dir / "access.log")],
        cwd=Path(__file__).resolve().parent, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def answers() -> bool:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        assert wait_until(answers, 30, 0.002), proc.stderr.read1().decode(errors="replace") if proc.poll() else ""
        events = mervane.LoggingClient(str(bus), filter_mask=mervane.PLUGIN_FILTER_ACCESS_LOG, read_timeout_ms=10_000)
        rows = mervane.ControlClient(str(control)).get_workers()
        assert sorted(r["id"] for r in rows) == [0, 1]
        assert httpx.get(f"http://127.0.0.1:{port}/probe", timeout=10).status_code == 200
        event = events.next_event()
        assert (event["type"], event["uri"], event["status"]) == ("access", "/probe", 200), event
    finally:
        terminate(proc)
