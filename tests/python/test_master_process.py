"""The master process run from the installed console command: workers, restarts and signals."""

import os
import shlex
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import httpx
import pytest

from e2e_support import children, free_port, running, wait_until, workers_of

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def stop_master():
    procs = []
    yield procs.append
    for p in procs:
        if p.poll() is None:
            # A failed test leaves its master running: its workers go with it, or the scripted
            # ones, which ignore SIGTERM, would outlive the run.
            left = children(p.pid)
            p.kill()
            p.wait(10)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_stops_master_and_workers(mervane_cmd, tmp_path, stop_master, sig):
    # A scripted worker that ignores SIGTERM: the master must still end within its 5 s limit.
    worker = tmp_path / "worker.py"
    worker.write_text(textwrap.dedent("""\
        import signal, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(0.05)
        """))
    bin_path = tmp_path / "worker"
    # The logger daemon is launched the same way: it stays the real one, so the master's lines are kept.
    bin_path.write_text(f"#!/bin/sh\n[ \"$1\" = logger-daemon ] && exec {shlex.join(mervane_cmd)} \"$@\"\n"
                        f"exec {sys.executable} {worker} \"$@\"\n")
    bin_path.chmod(0o755)
    env = dict(os.environ, MERVANE_BIN_PATH=str(bin_path))
    log = tmp_path / "master.log"
    master = subprocess.Popen(
        [*mervane_cmd, "run", "examples.hello:app", "-w", "2", "-p", str(free_port()), "--access-log", str(log)],
        cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_master(master)
    pids = wait_until(lambda: len(w := workers_of(master.pid)) == 2 and list(w.values()))
    assert pids, "the master did not start two workers"
    # A worker seen by its command line may still be inside its second exec (the wrapper's), when
    # its environment reads as empty for a moment.
    mark = f"MERVANE_MASTER_PID={master.pid}".encode()
    assert wait_until(lambda: all(mark in Path(f"/proc/{p}/environ").read_bytes() for p in pids), 5), pids

    master.send_signal(signal.SIGHUP)  # only logged
    assert wait_until(lambda: log.exists() and "[Master] Received SIGHUP" in log.read_text()), "SIGHUP not logged"
    assert master.poll() is None

    started = time.monotonic()
    master.send_signal(sig)
    assert master.wait(10) == 0, master.stdout.read().decode(errors="replace")
    assert time.monotonic() - started < 7.5
    assert not any(running(p) for p in pids)
def test_killed_worker_comes_back_and_serving_continues(mervane_cmd, stop_master):
    port = free_port()
    master = subprocess.Popen(
        [*mervane_cmd, "run", "examples.hello:app", "-w", "2", "-p", str(port)],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_master(master)
    url = f"http://127.0.0.1:{port}/"

    def ok() -> bool:
        try:
            return httpx.get(url, timeout=2).status_code == 200
        except httpx.HTTPError:
            return False

    assert wait_until(ok, 20), "the workers never served"
    before = wait_until(lambda: (w := workers_of(master.pid)) and len(w) == 2 and w)
    assert set(before) == {"0", "1"}

    os.kill(before["0"], signal.SIGKILL)
    # Requests keep being served by the other worker; only what was in flight on the killed one
    # may fail.
    failures = 0
    for _ in range(50):
        failures += not ok()
    assert failures <= 2

    after = wait_until(lambda: (w := workers_of(master.pid)) and len(w) == 2 and w["0"] != before["0"] and w)
    assert after and after["1"] == before["1"], "the worker came back under its id"
    assert all(ok() for _ in range(20))

    master.send_signal(signal.SIGTERM)
    assert master.wait(10) == 0
    assert not any(running(p) for p in after.values())
