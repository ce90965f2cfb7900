"""A stop or a replacement loses no request that reached the server, through the real server on
both worker classes, however the stop is signalled (to the master alone, or to the whole process
group as systemd and a terminal's Ctrl-C do) and whether or not the code a restart deploys can be
imported.

`server` starts a server of a given class on a copy of lifecycle_app (see there for its query
strings) in a directory of its own, so that a test can break the code a restart will load."""

import os
import shutil
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from e2e_support import free_port, get_once, terminate, wait_until, when_listening

from mervane import ControlClient

HERE = Path(__file__).resolve().parent
CALLABLES = {
    "sync": ["stop_app:wsgi"],
    "async": ["stop_app:asgi", "-C", "async", "-i", "asgi"],
}
TRACEBACK = "Traceback (most recent call last):"


class Server:
    """A master of the console command, in a process group of its own, logging to `error_log`."""

    def __init__(self, mervane_cmd, directory: Path, control: Path, worker_class: str, *extra: str):
        self.directory = directory
        self.app = directory / "stop_app.py"
        shutil.copy(HERE / "lifecycle_app.py", self.app)
        self.port = free_port()
        self.control = str(control)
        self.error_log = directory / "error.log"
        self.access_log = directory / "access.log"  # which gets the log lines below ERROR too
        self.out = directory / "master.out"
        # Compiled code is never reused: an edit made within the same second is always seen.
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", *CALLABLES[worker_class], "-p", str(self.port), "--control-socket",
                 self.control, "--error-log", str(self.error_log), "--access-log", str(self.access_log), *extra],
                cwd=directory, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def output(self) -> str:
        log = self.error_log.read_text(errors="replace") if self.error_log.exists() else ""
        return self.out.read_text(errors="replace") + "\n--- error log ---\n" + log

    def log_count(self, text: str, log: Path | None = None) -> int:
        """How often `text` is in the error log (or `log`)."""
        log = log or self.error_log
        return log.read_text(errors="replace").count(text) if log.exists() else 0

    def get(self, query: str = "", timeout: float = 10) -> tuple[int, str]:
        """One request on a connection of its own: (status, body)."""
        return get_once(self.port, query, timeout)

    def serving(self) -> bool:
        try:
            return self.get(timeout=2)[0] == 200
        except (OSError, IndexError, ValueError):
            return False

    def client(self) -> ControlClient:
        return when_listening(lambda: ControlClient(self.control))

    def signal_group(self, sig: int) -> None:
        """`sig` to the master and its workers at once, as `systemctl stop` or Ctrl-C sends it."""
        os.killpg(self.proc.pid, sig)

    def break_app(self) -> None:
        """The next import of the application fails, with a traceback."""
        with open(self.app, "a") as f:
            f.write("\nraise RuntimeError('the deploy is broken')\n")

    def in_flight(self, pool: ThreadPoolExecutor, seconds: float, name: str):
        """A request that takes `seconds`, once it has reached the application: its future."""
        marker = self.directory / name
        future = pool.submit(self.get, f"{seconds},{marker}", seconds + 30)
        assert wait_until(marker.exists, 20), self.output()
        return future


@pytest.fixture
def server(mervane_cmd, tmp_path, short_dir):
    """start(worker_class, *extra) -> a Server that answers; every one is ended after the test,
    its workers with it."""
    started = []

    def start(worker_class: str, *extra: str) -> Server:
        n = len(started)
        directory = tmp_path / f"server-{n}"
        directory.mkdir()
        s = Server(mervane_cmd, directory, short_dir / f"c{n}.sock", worker_class, *extra)
        started.append(s)
        assert wait_until(s.serving, 30), s.output()
        return s

    yield start
    for s in started:
        terminate(s.proc)
        try:
            os.killpg(s.proc.pid, signal.SIGKILL)  # a worker left behind by a failed test
        except ProcessLookupError:
            pass


CLASSES = ["sync", "async"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM_to_the_group", "SIGINT_to_the_group"])
@pytest.mark.parametrize("worker_class", CLASSES)
def test_a_stop_signalled_to_the_whole_group_finishes_the_request_in_flight(server, worker_class, sig):
    s = server(worker_class, "-w", "2", "--timeout", "30")
    with ThreadPoolExecutor(1) as pool:
        request = s.in_flight(pool, 3, "in-flight")
        s.signal_group(sig)
        assert request.result()[0] == 200, s.output()
        answered = time.monotonic()
        assert s.proc.wait(20) == 0, s.output()
    assert time.monotonic() - answered < 2, "the master exits once its workers are done"


@pytest.mark.parametrize("worker_class", CLASSES)
def test_a_second_sigterm_to_the_master_ends_the_drain_at_once(server, worker_class):
    s = server(worker_class, "-w", "2", "--timeout", "30")
    with ThreadPoolExecutor(1) as pool:
        request = s.in_flight(pool, 30, "in-flight")
        s.signal_group(signal.SIGTERM)
        assert wait_until(lambda: s.log_count("[Master] Received shutdown signal", s.access_log), 10), s.output()
        second = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        s.proc.wait(20)
        assert time.monotonic() - second < 3, s.output()
        with pytest.raises((OSError, IndexError, ValueError)):
            request.result()  # cut: the operator asked for it


@pytest.mark.parametrize("worker_class", CLASSES)
def test_a_stop_during_a_graceful_restarts_drain_finishes_the_draining_request(server, worker_class):
    s = server(worker_class, "-w", "1", "--timeout", "30")
    old = s.get()[1]
    client = s.client()
    with ThreadPoolExecutor(1) as pool:
        draining = s.in_flight(pool, 3, "draining")
        assert client.restart_worker(None, True) == "restart scheduled for 1 workers"
        # The successor answers: the old worker has been told to finish what it has.
        assert wait_until(lambda: s.get()[1] != old, 20), s.output()
        s.signal_group(signal.SIGTERM)
        assert draining.result()[0] == 200, s.output()
        assert s.proc.wait(20) == 0, s.output()


def keep_getting(s: Server, until, limit: float = 40) -> list[str]:
    """GETs one after another until `until()` holds, then ten more; every one must be answered
    200. Returns the bodies (the pids that answered)."""
    served = []
    deadline = time.monotonic() + limit
    while not until():
        assert time.monotonic() < deadline, s.output()
        status, body = s.get()
        assert status == 200, s.output()
        served.append(body)
    for _ in range(10):
        status, body = s.get()
        assert status == 200, s.output()
        served.append(body)
    return served


def workers_serving(s: Server, n: int) -> set[str]:
    """The pids that answer, once `n` of them have."""
    pids = set()
    assert wait_until(lambda: pids.add(s.get()[1]) or len(pids) == n, 20)
    return pids


# How a deploy is made: (workers, the command given the client and a flat configuration file,
# its answer, the id of the first (or only) worker whose successor fails, whether a rolling
# restart stops there).
DEPLOYS = {
    "graceful_restart_of_one_worker": (1, lambda c, path: c.restart_worker(None, True),
                                       "restart scheduled for 1 workers", 0, False),
    "rolling_reload_of_two": (2, lambda c, path: c.reload_config(path, True),
                              "config reloaded; rolling restart initiated", 0, True),
    "restart_of_one_of_two": (2, lambda c, path: c.restart_worker(1, True),
                              "restart scheduled for 1 workers", 1, False),
}


@pytest.mark.parametrize("deploy", list(DEPLOYS))
@pytest.mark.parametrize("worker_class", CLASSES)
def test_a_successor_that_cannot_import_leaves_the_old_workers_serving(server, worker_class, deploy):
    workers, command, answer, failing, rolling = DEPLOYS[deploy]
    s = server(worker_class, "-w", str(workers))
    old = workers_serving(s, workers)
    client = s.client()
    path = s.directory / "reload.toml"
    path.write_text(client.show_config())
    s.break_app()
    assert command(client, str(path)) == answer
    serves_on = f"] Worker {failing} (PID "
    failed = lambda: any(serves_on in line and ") serves on: its successor" in line  # noqa: E731
                         for line in s.error_log.read_text(errors="replace").splitlines())
    served = keep_getting(s, failed)
    assert set(served) <= old, "only the old workers answered"
    assert s.proc.poll() is None, s.output()
    assert s.log_count(TRACEBACK) == 1, s.output()
    assert s.log_count("RuntimeError: the deploy is broken") >= 1, s.output()
    assert s.log_count("; the rolling restart stops here (1 more worker keeps its current process)") == int(rolling)
    assert workers_serving(s, workers) == old
