"""A stop or a replacement loses no request that reached the server, through the real server on
both worker classes, however the stop is signalled (to the master alone, or to the whole process
group as systemd and a terminal's Ctrl-C do) and whether or not the code a restart deploys can be
imported. `server` (lifecycle_server) starts the servers."""

import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from e2e_support import wait_until
from lifecycle_server import TRACEBACK, Server, server  # noqa: F401 (a fixture)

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
