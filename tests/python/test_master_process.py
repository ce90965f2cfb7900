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


@pytest.mark.parametrize(
    "signals, timeout, within",
    [
        ([signal.SIGTERM], "1", (1.0, 6.0)),  # worker_timeout, then SIGKILL
        ([signal.SIGINT], "1", (1.0, 6.0)),
        ([signal.SIGTERM, signal.SIGTERM], "60", (0.0, 5.0)),  # the second signal cuts it short
        ([signal.SIGTERM, signal.SIGINT], "60", (0.0, 5.0)),
    ],
    ids=["SIGTERM", "SIGINT", "SIGTERM-twice", "SIGTERM-then-SIGINT"],
)
def test_signals_stop_master_and_workers(mervane_cmd, tmp_path, stop_master, signals, timeout, within):
    # Scripted workers that ignore SIGTERM stand for workers whose requests never end: the master
    # gives them worker_timeout, or less once a second signal comes, and then kills them.
    worker = tmp_path / "worker.py"
    worker.write_text(textwrap.dedent(f"""\
        import os, signal, time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        open(os.path.join({str(tmp_path)!r}, "ignoring-%d" % os.getpid()), "w").close()
        while True:
            time.sleep(0.05)
        """))
    bin_path = tmp_path / "worker"
    # The logger daemon is started through the same path: it stays the real one.
    bin_path.write_text(f'#!/bin/sh\n[ "$1" = logger-daemon ] && exec {shlex.join(mervane_cmd)} "$@"\n'
                        f'exec {sys.executable} {worker} "$@"\n')
    bin_path.chmod(0o755)
    log = tmp_path / "master.log"
    env = dict(os.environ, MERVANE_BIN_PATH=str(bin_path))
    master = subprocess.Popen(
        [*mervane_cmd, "run", "examples.hello:app", "-w", "2", "-p", str(free_port()), "-t", timeout,
         "--access-log", str(log), "--control-socket", str(tmp_path / "c.sock")],
        cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_master(master)
    pids = wait_until(lambda: len(w := workers_of(master.pid)) == 2 and list(w.values()))
    assert pids, "the master did not start two workers"
    # A worker seen by its command line may still be inside its second exec (the wrapper's), when
    # its environment reads as empty for a moment.
    mark = f"MERVANE_MASTER_PID={master.pid}".encode()
    assert wait_until(lambda: all(mark in Path(f"/proc/{p}/environ").read_bytes() for p in pids), 5), pids
    # On a loaded machine a stop may otherwise come before a worker has begun to ignore it.
    assert wait_until(lambda: all((tmp_path / f"ignoring-{p}").exists() for p in pids), 20), pids

    # Stray signals: only logged (SIGTTOU is ignored outright), never a stop.
    logged = {signal.SIGHUP: "SIGHUP (reload configuration)", signal.SIGUSR2: "SIGUSR2 (ignored)",
              signal.SIGTTIN: "SIGTTIN (ignored)"}
    for stray in [*logged, signal.SIGTTOU]:
        master.send_signal(stray)
    lines = lambda: log.read_text() if log.exists() else ""  # noqa: E731
    assert wait_until(lambda: all(f"[Master] Received {text}" in lines() for text in logged.values()), 10), lines()
    assert master.poll() is None and all(running(p) for p in pids)

    started = time.monotonic()
    for i, sig in enumerate(signals):
        if i:  # two signals sent at once may arrive as one
            assert wait_until(lambda: "Received shutdown signal" in lines(), 10), lines()
        master.send_signal(sig)
    assert master.wait(15) == 0, master.stdout.read().decode(errors="replace")
    assert within[0] <= time.monotonic() - started < within[1]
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
