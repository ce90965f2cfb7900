"""What bounds a replaced worker, through the real server on both worker classes: the deadline its
replace notice starts (an application thread that never ends does not keep it), a stop that
reaches it while it waits on idle clients, one finishing process per slot however many restarts
come in a row, a rolling reload that hands over one slot at a time, and a scale-down that a
restart does not undo. The idle clients are kept-alive connections that made one request, as a
client's pool leaves them."""

import http.client
import os
import signal
import threading
import time

import pytest

from e2e_support import running, wait_until
from lifecycle_server import server  # noqa: F401 (a fixture)

CLASSES = ["sync", "async"]


def idle_client(s, must_reach: str | None = None) -> http.client.HTTPConnection | None:
    """A connection that made one request and stays open, idle; with `must_reach`, only one that
    the worker of that pid answered (None when it was another)."""
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
    conn.request("GET", "/")
    response = conn.getresponse()
    pid = response.read().decode()
    assert response.status == 200, s.output()
    if must_reach is not None and pid != must_reach:
        conn.close()
        return None
    return conn


class MostProcesses:
    """Samples the server's worker processes from a thread of its own. `stop()` returns the most
    there were at once among those that lasted: a process told to stop takes a moment to exit, and
    on a loaded machine that moment may overlap the next restart's start; a pile-up lasts."""

    LASTING = 1.0  # seconds

    def __init__(self, s):
        self._samples: list[tuple[float, set[int]]] = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(s,), daemon=True)
        self._thread.start()

    def _run(self, s):
        while not self._done.wait(0.01):
            self._samples.append((time.monotonic(), set(s.worker_processes())))

    def stop(self) -> int:
        # Sampled long enough after the last change for every sample to be judged.
        end = time.monotonic() + self.LASTING
        wait_until(lambda: time.monotonic() >= end, self.LASTING + 1)
        self._done.set()
        self._thread.join()
        most = 0
        for i, (at, pids) in enumerate(self._samples):
            if at > end - self.LASTING:
                break
            later = set().union(*(p for t, p in self._samples[i:] if t >= at + self.LASTING))
            most = max(most, len(pids & later))
        return most


def queued_seconds(tasks: list[str]) -> float:
    """How long the threads at these /proc task paths have been runnable but not running, in
    seconds: time the kernel's scheduler held them back, not time they spent working."""
    total = 0
    for task in tasks:
        try:
            with open(f"{task}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended
    return total / 1e9


class ServerTime:
    """Times a control command by the server's own time: the wall time less what the scheduler
    held back the master's threads and this thread. On a loaded machine of two CPUs the kernel may
    keep a runnable master waiting for seconds while a dozen other servers start; that is the
    machine's time, not the server's, and the bound on an answer is a bound on the server's."""

    def __init__(self, master: int):
        self._master = master
        self._mine = f"/proc/self/task/{threading.get_native_id()}"

    def _tasks(self) -> list[str]:
        base = f"/proc/{self._master}/task"
        return [f"{base}/{tid}" for tid in os.listdir(base)] + [self._mine]

    def _main_thread_waits(self) -> bool:
        # A wait still going on is counted only when it ends: read it after.
        try:
            with open(f"/proc/{self._master}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "R"
        except OSError:
            return False

    def run(self, command) -> tuple[float, float, str | None]:
        """(own seconds, seconds held back, the error if the command failed)."""
        held = queued_seconds(self._tasks())
        begin = time.monotonic()
        try:
            command()
            error = None
        except RuntimeError as e:
            error = str(e)
        elapsed = time.monotonic() - begin
        wait_until(lambda: not self._main_thread_waits(), 5)
        held = queued_seconds(self._tasks()) - held
        return elapsed - held, held, error


def never_ending_thread(server, worker_class):
    s = server(worker_class, "-w", "1", "-t", "4", prepare=lambda d: (d / "forever").touch())
    old = s.get()[1]
    (s.directory / "forever").unlink()  # the deploy's code starts no such thread
    assert s.client().restart_worker(None, True) == "restart scheduled for 1 workers"
    assert wait_until(lambda: s.get()[1] != old, 30), s.output()
    successor_serves = time.monotonic()
    assert wait_until(lambda: not running(int(old)), 15), s.output()
    assert time.monotonic() - successor_serves < 6, s.output()
    assert wait_until(lambda: s.log_count(f"(PID {old}) was forced to exit: still running", s.access_log), 5), s.output()
    assert s.get()[0] == 200


def stop_during_a_restarts_wait(server, worker_class):
    s = server(worker_class, "-w", "1", "--keepalive", "20")
    old = s.get()[1]
    idle = [idle_client(s) for _ in range(10)]
    assert s.client().restart_worker(None, True) == "restart scheduled for 1 workers"
    # The old worker has been told it is replaced, and waits on its idle clients.
    assert wait_until(lambda: s.log_count("Replaced: finishing the kept connections", s.access_log), 30), s.output()
    stopped = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(30) == 0, s.output()
    assert time.monotonic() - stopped < 3, s.output()
    assert not running(int(old))
    for conn in idle:
        conn.close()


def restarts_in_a_row(server, worker_class):
    s = server(worker_class, "-w", "2", "--keepalive", "20")
    idle = [idle_client(s) for _ in range(20)]
    client = s.client()
    count = MostProcesses(s)
    clock = ServerTime(s.proc.pid)
    replies = []
    for _ in range(10):
        replies.append(clock.run(lambda: client.restart_worker(None, True)))
        idle += [idle_client(s) for _ in range(3)]
        next_at = time.monotonic() + 0.5
        wait_until(lambda: time.monotonic() >= next_at, 1)  # the pace of the restarts
    assert wait_until(lambda: len(s.worker_processes()) == 2, 60), s.output()
    assert count.stop() <= 6, s.output()
    # Answered within 2 s of the server's own time; a time-out only where the scheduler held the
    # server back for at least half of the wait, which a quiet machine never does.
    for own, held, error in replies:
        assert own < 2 and (error is None or ("timed out" in error and held >= 1)), replies
    assert s.get()[0] == 200
    for conn in idle:
        conn.close()


def rolling_reload(server, worker_class):
    s = server(worker_class, "-w", "4")
    client = s.client()
    old = {row["pid"] for row in client.get_workers()}
    idle = [idle_client(s) for _ in range(40)]
    path = s.directory / "reload.toml"
    path.write_text(client.show_config())
    count = MostProcesses(s)
    assert client.reload_config(str(path), True) == "config reloaded; rolling restart initiated"
    replaced = lambda: not old & {row["pid"] for row in client.get_workers()}  # noqa: E731
    assert wait_until(lambda: replaced() and len(s.worker_processes()) == 4, 90), s.output()
    assert count.stop() <= 5, s.output()
    for conn in idle:
        conn.close()


def scale_down_then_restart(server, worker_class):
    s = server(worker_class, "-w", "2", "-t", "8", "--keepalive", "20")
    client = s.client()
    retiring = str(max(client.get_workers(), key=lambda row: row["id"])["pid"])
    # An idle client of the worker the scale-down retires keeps it finishing for a while.
    idle = [c for c in (idle_client(s, retiring) for _ in range(40)) if c is not None]
    assert idle, "no client reached the worker to retire"
    assert client.scale_to(1) == "scale down initiated for 1 workers"
    assert client.restart_worker(None, True) == "restart scheduled for 1 workers"
    assert running(int(retiring)), "the retired worker still finishes"
    one = lambda: len(client.get_workers()) == 1 and client.get_status()["worker_count"] == 1  # noqa: E731
    assert wait_until(one, 12), s.output()
    assert s.get()[0] == 200
    for conn in idle:
        conn.close()


SCENARIOS = {f.__name__: f for f in (never_ending_thread, stop_during_a_restarts_wait, restarts_in_a_row,
                                     rolling_reload, scale_down_then_restart)}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
@pytest.mark.parametrize("worker_class", CLASSES)
def test_a_replaced_worker_is_bounded(server, worker_class, scenario):
    SCENARIOS[scenario](server, worker_class)
