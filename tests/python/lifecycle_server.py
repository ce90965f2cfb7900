"""A server of the console command on a copy of lifecycle_app (see there for its query strings),
in a directory of its own, so that a test can break the code a restart will load; and the
`server` fixture that starts them. Shared by the tests of stops and replacements."""

import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from e2e_support import children, cmdline, end_group, free_port, get_once, running, wait_until, when_listening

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

    def worker_processes(self) -> list[int]:
        """The master's live worker processes, however many serve one slot."""
        return [pid for pid in children(self.proc.pid) if "--worker-mode" in cmdline(pid) and running(pid)]

    def in_flight(self, pool: ThreadPoolExecutor, seconds: float, name: str):
        """A request that takes `seconds`, once it has reached the application: its future."""
        marker = self.directory / name
        future = pool.submit(self.get, f"{seconds},{marker}", seconds + 30)
        assert wait_until(marker.exists, 20), self.output()
        return future


@pytest.fixture
def server(mervane_cmd, tmp_path, short_dir):
    """start(worker_class, *extra, prepare=None) -> a Server that answers (`prepare`, when given,
    is called with its directory before it starts); every one is ended after the test, its
    workers with it."""
    started = []

    def start(worker_class: str, *extra: str, prepare=None) -> Server:
        n = len(started)
        directory = tmp_path / f"server-{n}"
        directory.mkdir()
        if prepare:
            prepare(directory)
        s = Server(mervane_cmd, directory, short_dir / f"c{n}.sock", worker_class, *extra)
        started.append(s)
        assert wait_until(s.serving, 30), s.output()
        return s

    yield start
    for s in started:
        end_group(s.proc)
