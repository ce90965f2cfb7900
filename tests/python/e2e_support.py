"""Helpers shared by the tests that start real server processes."""

import os
import signal
import socket
import subprocess


_PORTS_PER_PROCESS = 400
_next_port: int | None = None


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now, for this test process alone.

    Workers bind with SO_REUSEPORT, so two servers handed the same port would silently share its
    connections (one test's requests answered by another test's worker). bind(0) cannot promise
    that across parallel test processes, so each pytest-xdist process draws from a block of its
    own, below the kernel's ephemeral range that bind(0) and outgoing connections use.
    """
    global _next_port
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) % 30 if worker[2:].isdigit() else 0
    # Two test runs on one machine at once need blocks of their own: MERVANE_TEST_PORT_BASE moves them.
    base = int(os.environ.get("MERVANE_TEST_PORT_BASE", "20000")) + index * _PORTS_PER_PROCESS
    if _next_port is None:
        _next_port = base
    for _ in range(_PORTS_PER_PROCESS):
        port = _next_port
        _next_port = base + (port - base + 1) % _PORTS_PER_PROCESS
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port left in this test process's block")


def pids_with_arg(text: str) -> list[int]:
    """Pids of processes whose command line holds `text` (a path unique to one test)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def terminate(proc: subprocess.Popen, timeout: float = 20) -> tuple:
    """Ends `proc` with SIGTERM, or SIGKILL once `timeout` has passed; returns (stdout, stderr)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()
