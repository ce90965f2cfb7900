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
