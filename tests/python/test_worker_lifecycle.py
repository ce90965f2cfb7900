"""Worker lifecycle end to end: recycles at the request limit, shutdown, and masters whose workers
cannot run, on both worker classes."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest

from e2e_support import children, cmdline, free_port, get_once, running, terminate, wait_until

HERE = Path(__file__).resolve().parent
SECRET = "could not connect to postgres://admin:s3cret@db.internal/prod"

APPS = {
    "sync": ["lifecycle_app:wsgi"],
    "async": ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"],
}


class Master:
    def __init__(self, mervane_cmd, tmp_path: Path, worker_class: str, *extra: str):
        self.port = free_port()
        self.log = tmp_path / "master.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(
                [*mervane_cmd, "run", *APPS[worker_class], "-p", str(self.port), *extra],
                cwd=HERE, stdout=out, stderr=subprocess.STDOUT)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def get(self, query: str = "", timeout: float = 10) -> tuple[int, str]:
        """One request on a connection of its own: (status, body)."""
        return get_once(self.port, query, timeout)

    def serving(self) -> bool:
        try:
            return self.get(timeout=2)[0] == 200
        except OSError:
            return False


@pytest.fixture
def master(mervane_cmd, tmp_path):
    started = []

    def start(worker_class: str, *extra: str) -> Master:
        m = Master(mervane_cmd, tmp_path, worker_class, *extra)
        started.append(m)
        return m

    yield start
    for m in started:
        terminate(m.proc)


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_recycles_refuse_no_connection(master, worker_class):
    # One worker that retires after every third request: requests, each on a new connection and
    # sent back to back, cross 15 recycles, and not one of them may be refused, reset or left
    # unanswered. (A retiring worker accepts until its successor does, so it may answer more
    # than three.)
    m = master(worker_class, "-w", "1", "-m", "3")
    assert wait_until(m.serving, 30), m.output()
    pids = []
    deadline = time.monotonic() + 90
    while len(set(pids)) < 16 and time.monotonic() < deadline:
        status, body = m.get()
        assert status == 200, (len(pids), m.output())
        pids.append(body)
    assert len(set(pids)) >= 16 and len(pids) >= 45, (len(set(pids)), len(pids))


def worker_pids(master: int) -> set[int]:
    return {p for p in children(master) if "--worker-mode" in cmdline(p)}


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_keep_alive_load_recycles_without_a_failed_request(master, worker_class):
    # wrk keeps its connections alive: only requests, never accepts, can tell a worker it has
    # reached its limit. Every worker must still recycle, and no request may fail meanwhile.
    m = master(worker_class, "-w", "2", "-m", "1000", "--max-requests-jitter", "200")
    assert wait_until(m.serving, 30), m.output()
    seen = set(worker_pids(m.proc.pid))
    done = threading.Event()

    def sample():
        while not done.is_set():
            seen.update(worker_pids(m.proc.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    reports = []
    try:
        # Rounds of load until workers have recycled (a loaded machine serves slowly).
        for _ in range(15):
            run = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", "2s", f"http://127.0.0.1:{m.port}/"],
                                 capture_output=True, text=True, timeout=60)
            reports.append(run.stdout)
            if len(seen) - 2 >= 3:
                break
    finally:
        done.set()
        sampler.join()
    for report in reports:
        assert re.search(r"\d+ requests in", report), report
        assert "Socket errors" not in report and "Non-2xx" not in report, report
    assert len(seen) - 2 >= 3, (len(seen), reports)


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_requests_in_flight_at_sigterm_are_answered(master, worker_class, tmp_path):
    # Longer than the 5 s a stopping master used to give its workers: worker_timeout is the bound.
    m = master(worker_class, "-w", "2", "--timeout", "30", "--sync-handler-threads", "4")
    assert wait_until(m.serving, 30), m.output()
    markers = [tmp_path / f"in-flight-{i}" for i in range(2)]
    with ThreadPoolExecutor(2) as pool:
        answers = [pool.submit(m.get, f"10,{marker}", 30) for marker in markers]
        assert wait_until(lambda: all(p.exists() for p in markers), 20), m.output()
        m.proc.send_signal(signal.SIGTERM)
        assert [a.result()[0] for a in answers] == [200] * 2, m.output()
    assert m.proc.wait(20) == 0, m.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_an_idle_server_stops_at_once(master, worker_class):
    m = master(worker_class, "-w", "2", "--timeout", "30")
    assert wait_until(m.serving, 30), m.output()
    assert wait_until(lambda: len(worker_pids(m.proc.pid)) == 2, 10)
    started = time.monotonic()
    m.proc.send_signal(signal.SIGTERM)
    assert m.proc.wait(20) == 0, m.output()
    # Waiting for anything (a keep-alive time-out, the tasks' grace) would take 4 s or more; a
    # loaded machine has been seen to take 1.5 s to stop at once.
    assert time.monotonic() - started < 3.0, m.output()


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_second_signal_to_the_master_cuts_the_wait_for_requests_short(master, worker_class, tmp_path):
    m = master(worker_class, "-w", "1", "--timeout", "60", "-l")
    assert wait_until(m.serving, 30), m.output()
    pids = worker_pids(m.proc.pid)
    marker = tmp_path / "in-flight"
    with ThreadPoolExecutor(1) as pool:
        answer = pool.submit(m.get, f"30,{marker}", 60)
        assert wait_until(marker.exists, 20), m.output()
        m.proc.send_signal(signal.SIGTERM)
        # Two signals sent at once may arrive as one: the second goes once the first is taken.
        assert wait_until(lambda: "Received shutdown signal" in m.output(), 10), m.output()
        m.proc.send_signal(signal.SIGINT)
        assert m.proc.wait(10) == 0, m.output()
        # Closed unanswered: a reset, or the end of an empty reply.
        with pytest.raises((OSError, IndexError)):
            answer.result()
    assert not any(running(p) for p in pids)


def test_master_exits_when_no_worker_can_start(mervane_cmd, tmp_path):
    # Every worker fails to import its application: the master gives up on all of them and says
    # why, instead of running on with no worker.
    started = time.monotonic()
    run = subprocess.run([*mervane_cmd, "run", "no_such_module_here:app", "-w", "2", "-p", str(free_port())],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, run.stdout + run.stderr
    assert time.monotonic() - started < 60
    assert "All workers failed" in run.stderr and "no_such_module_here" in run.stderr, run.stderr


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_workers_end_with_their_master(master, worker_class):
    # A master killed outright cannot stop its workers: they must notice and stop by themselves,
    # instead of serving on unsupervised (and sharing the port with the next server).
    m = master(worker_class, "-w", "2")
    assert wait_until(m.serving, 30), m.output()
    pids = worker_pids(m.proc.pid)
    assert len(pids) == 2
    m.proc.kill()
    m.proc.wait()
    try:
        assert wait_until(lambda: not any(running(p) for p in pids), 10), m.output()
    finally:
        for pid in pids:
            if running(pid):
                os.kill(pid, signal.SIGKILL)


def test_connections_closed_before_a_request_end_at_once_and_quietly(master, tmp_path):
    # Health checks and port probes connect and leave (with a FIN or a reset) without a request:
    # the async worker must let go of them at once, not hold a slot until the keep-alive wait
    # (here 30 s) ends, and not log them as errors.
    log = tmp_path / "server.log"
    m = master("async", "-w", "1", "--keepalive", "30", "--access-log", str(log))
    assert wait_until(m.serving, 30), m.output()
    for i in range(10):
        with socket.create_connection(("127.0.0.1", m.port)) as s:
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
            else:
                s.shutdown(socket.SHUT_WR)
                s.settimeout(5)
                assert s.recv(1) == b"", "the worker did not close its side"
    # The worker's lines reach the log in order: once this request's line is in, so is any line
    # about the connections before it.
    assert m.get("0,") and wait_until(lambda: log.exists() and '"GET /?0, HTTP/1.1" 200' in log.read_text(), 10)
    text = log.read_text()
    assert "WARN" not in text and "ERROR" not in text, text


def read(path: Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


@pytest.mark.parametrize("worker_class, http2", [("sync", False), ("async", False), ("async", True)],
                         ids=["sync", "async-http1", "async-h2"])
def test_application_failures_are_logged_and_not_told(master, tmp_path, worker_class, http2):
    # An application that raises is answered 500 with only "Internal Server Error", in the
    # format the client asks for; each failure, also one after the first part of the body or after
    # the whole answer, reaches the error log once, at ERROR, with its text and its traceback.
    errors = tmp_path / "error.log"
    m = master(worker_class, "-w", "1", "--error-log", str(errors), *(["--h2c"] if http2 else []))
    assert wait_until(m.serving, 30), m.output()
    with httpx.Client(base_url=f"http://127.0.0.1:{m.port}", http1=not http2, http2=http2, timeout=10) as c:
        text = c.get("/?raise", headers={"accept": "*/*"})
        json = c.get("/?raise", headers={"accept": "application/json"})
        for query in ("late", "after"):
            try:
                c.get(f"/?{query}")
            except httpx.HTTPError:  # the body broke off after its first part
                pass
    assert (text.status_code, text.text) == (500, "Internal Server Error")
    assert (json.status_code, json.json()) == (500, {"error": "Internal Server Error"})
    reported = re.compile(rf"\] ERROR pid=\d+ worker=0 - Application error in GET /: Python error: RuntimeError: "
                          rf"{re.escape(SECRET)}\n"
                          rf"Traceback \(most recent call last\):\n(  .*\n)*?  File \"[^\"]*lifecycle_app\.py\", line \d+, in ")
    assert wait_until(lambda: len(reported.findall(read(errors))) >= 4, 10), read(errors)
    assert read(errors).count(SECRET) == 8, read(errors)  # each told once: its line and the traceback's last


@pytest.mark.parametrize("worker_class", ["sync", "async"])
def test_a_worker_killed_by_a_signal_is_an_error_that_names_it(master, tmp_path, worker_class):
    errors = tmp_path / "error.log"
    m = master(worker_class, "-w", "1", "--error-log", str(errors))
    assert wait_until(m.serving, 30), m.output()
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        s.sendall(b"GET /?segv HTTP/1.1\r\nHost: t\r\n\r\n")
        try:
            assert s.recv(65536) == b""  # no answer: the process is gone
        except ConnectionResetError:
            pass
    dead = re.compile(r"\] ERROR pid=\d+ - \[Master \d+\] Worker 0 \(PID \d+\) exited with status: signal: 11 \(SIGSEGV\)")
    assert wait_until(lambda: dead.search(read(errors)), 10), read(errors) + m.output()
    assert wait_until(m.serving, 30), m.output()  # and another worker takes its place


def test_an_application_that_fails_to_import_is_reported_once(mervane_cmd, tmp_path):
    # Every start of both workers fails alike: the master reports the failure once, with the
    # traceback that says where, and the workers add nothing of their own.
    (tmp_path / "broken_app.py").write_text("def settings():\n    return {}['x']\n\n\nSETTINGS = settings()\n")
    errors = tmp_path / "error.log"
    run = subprocess.run([*mervane_cmd, "run", "broken_app:app", "-w", "2", "-p", str(free_port()),
                          "--error-log", str(errors)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, run.stdout + run.stderr
    log = read(errors)
    assert log.count("Traceback (most recent call last)") == 1, log
    assert re.search(r"\] ERROR pid=\d+ - \[Master \d+\] Worker \d failed to start: Python error: KeyError: 'x'\n"
                     r"Traceback \(most recent call last\):\n"
                     r'  File "[^"]*broken_app\.py", line 5, in <module>\n(.*\n)*'
                     r'  File "[^"]*broken_app\.py", line 2, in settings\n', log), log
    assert "All 2 workers failed" in log
    assert "PythonError" not in run.stderr, run.stderr
