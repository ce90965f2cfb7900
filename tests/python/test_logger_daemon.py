"""The logger daemon as users run it: `mervane logger-daemon`, fed by several writer processes."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import logwire
from e2e_support import children, free_port, pids_with_arg, running, wait_until

HERE = Path(__file__).resolve().parent
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"


def wait_for_lines(path: Path, count: int, timeout: float = 10.0) -> list[str]:
    deadline = time.monotonic() + timeout
    while True:
        text = path.read_text() if path.exists() else ""
        if text.count("\n") >= count or time.monotonic() > deadline:
            return text.splitlines()
        time.sleep(0.02)


def start_daemon(mervane_cmd, directory: Path, *extra: str, stdout=subprocess.DEVNULL):
    sock = directory / "log.sock"
    proc = subprocess.Popen(
        mervane_cmd + ["logger-daemon", "--socket", str(sock), *extra],
        stdout=stdout,
        stderr=subprocess.PIPE,
        env={**os.environ, "TZ": "UTC"},
    )
    logwire.connect(str(sock)).close()
    return proc, sock


def stop_daemon(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)
    assert proc.returncode == -signal.SIGTERM, proc.stderr.read()


def test_lines_from_several_writer_processes(mervane_cmd, short_dir):
    access, error, out = short_dir / "access.log", short_dir / "error.log", short_dir / "stdout"
    with open(out, "wb") as out_file:
        proc, sock = start_daemon(mervane_cmd, short_dir, "--access-log", str(access), "--error-log", str(error),
                                  "--log-stdout", stdout=out_file)
    try:
        writers, count = 4, 250
        procs = [subprocess.Popen([sys.executable, str(HERE / "logwire.py"), str(sock), str(w), str(count)])
                 for w in range(writers)]
        assert [p.wait(timeout=30) for p in procs] == [0] * writers

        access_lines = wait_for_lines(access, 2 * writers * count)
        error_lines = wait_for_lines(error, writers)
    finally:
        stop_daemon(proc)

    assert len(access_lines) == 2 * writers * count
    log_re = re.compile(rf"\[{STAMP}\] INFO pid=(\d+) worker=(\d+) - line (\d+)/(\d+)")
    hit_re = re.compile(rf'127\.0\.0\.1 - - {STAMP} "GET /(\d+)/(\d+)\?%\(s\)s HTTP/1\.1" 200 5')
    seen_logs = {w: [] for w in range(writers)}
    seen_hits = {w: [] for w in range(writers)}
    for line in access_lines:
        if m := log_re.fullmatch(line):
            pid, worker, w, i = map(int, m.groups())
            assert pid == 1000 + w and worker == w
            seen_logs[w].append(i)
        else:
            m = hit_re.fullmatch(line)
            assert m, line
            seen_hits[int(m[1])].append(int(m[2]))
    for w in range(writers):
        # Each writer's records arrive complete and in the order it sent them.
        assert seen_logs[w] == list(range(count))
        assert seen_hits[w] == list(range(count))
    done = [re.fullmatch(rf"\[{STAMP}\] ERROR pid=100(\d) worker=\1 - done \1", line) for line in error_lines]
    assert all(done), error_lines
    assert sorted(int(m[1]) for m in done) == list(range(writers))
    # Every line also went to standard output.
    assert len(out.read_text().splitlines()) == 2 * writers * count + writers


def test_fixed_time_stamp_in_utc(mervane_cmd, short_dir):
    access = short_dir / "access.log"
    proc, sock = start_daemon(mervane_cmd, short_dir, "--access-log", str(access))
    try:
        with logwire.connect(str(sock)) as s:
            s.sendall(logwire.frame(logwire.log_record(2, 0, 4242, 3, "hello")) +
                      logwire.frame(logwire.log_record(3, 1042, 7, None, "from master")))
        lines = wait_for_lines(access, 2)
    finally:
        stop_daemon(proc)
    assert lines == [
        "[1970-01-01 00:00:00.000] INFO pid=4242 worker=3 - hello",
        "[1970-01-01 00:00:01.042] WARN pid=7 - from master",
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--plugin-drop-policy", " disconnect"],
         "Invalid plugin_drop_policy ' disconnect': expected 'drop_oldest' or 'disconnect'"),
        (["--plugin-acl-mode", "none"], "Invalid plugin_acl_mode 'none': expected 'off' or 'same_user'"),
    ],
    ids=["drop-policy", "acl-mode"],
)
def test_start_failure_is_reported(mervane_cmd, short_dir, args, message):
    out = subprocess.run(mervane_cmd + ["logger-daemon", "--socket", str(short_dir / "log.sock"), *args],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert out.stderr.strip() == f"Error: Runtime error: {message}"


ROOT = HERE.parents[1]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_daemon_started_by_run_ends_after_its_master_and_workers(mervane_cmd, short_dir, sig):
    lines, sock = short_dir / "access.log", str(short_dir / "log.sock")
    master = subprocess.Popen(
        mervane_cmd + ["run", "examples.hello:app", "--port", str(free_port()), "--workers", "1",
                       "--access-log", str(lines)],
        cwd=ROOT, env={**os.environ, "MERVANE_LOG_SOCKET": sock},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    others = []
    try:
        daemon = wait_until(lambda: pids_with_arg(sock), 20)
        assert daemon, "run started no logger daemon"
        assert wait_until(lambda: "Spawned worker 0" in (lines.read_text() if lines.exists() else ""), 20)
        others = children(master.pid)
        master.send_signal(sig)
        master.wait(20)
        # A killed master's workers stop by themselves; the daemon takes their last records and goes.
        workers = [p for p in others if p not in daemon]
        assert wait_until(lambda: not any(map(running, workers)), 20)
        assert wait_until(lambda: not any(map(running, daemon)), 2.0), "the daemon outlived its master's workers"
    finally:
        master.kill()
        master.wait(10)
        for pid in others + pids_with_arg(sock):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if sig == signal.SIGTERM:
        # What the master logged up to its end was written out before the daemon went.
        assert "All workers stopped gracefully" in lines.read_text()


def test_daemon_started_by_hand_outlives_its_shell(mervane_cmd, short_dir):
    sock = short_dir / "log.sock"
    # The shell exits at once: the daemon loses its parent, as a daemon started from a terminal
    # that was then closed does.
    out = subprocess.run(["sh", "-c", '"$@" >/dev/null 2>&1 & echo $!', "sh", *mervane_cmd, "logger-daemon",
                          "--socket", str(sock)], capture_output=True, text=True, timeout=30)
    pid = int(out.stdout)
    try:
        assert wait_until(sock.exists, 20)
        logwire.connect(str(sock)).close()
        time.sleep(1.0)  # five ticks of the daemon's clock
        assert running(pid)
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not running(pid), 10)


def test_daemon_whose_master_is_already_gone_ends_at_once(mervane_cmd, short_dir):
    gone = subprocess.Popen(["true"])
    gone.wait()
    out = subprocess.run(mervane_cmd + ["logger-daemon", "--socket", str(short_dir / "log.sock")],
                         env={**os.environ, "MERVANE_LOGGER_MASTER_PID": str(gone.pid)},
                         capture_output=True, timeout=30)
    assert out.returncode == -signal.SIGTERM, out.stderr
