"""The application runs on the machine the server was given: every thread that runs or starts its
code may use every CPU `mervane run` was started with, and its environment holds the operator's
variables as the operator set them, in every worker of either class."""

import json
import os
import socket
import subprocess

import pytest

from e2e_support import free_port, terminate, wait_until, workers_of

HERE = os.path.dirname(os.path.abspath(__file__))
CLASSES = {
    "sync": ["machine_app:wsgi"],
    "async": ["machine_app:asgi", "-C", "async", "-i", "asgi"],
}
CPUS = 4

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < CPUS, reason=f"needs {CPUS} CPUs")


def report(port: int) -> dict | None:
    """What the application answers on a new connection (so the kernel may pick any worker)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    return json.loads(body) if head.startswith(b"HTTP/1.1 200") else None


@pytest.mark.parametrize("operator", [None, "glibc.malloc.arena_max=2", ""], ids=["unset", "set", "empty"])
@pytest.mark.parametrize("worker_class", CLASSES)
def test_every_worker_leaves_the_application_its_cpus_and_environment(mervane_cmd, tmp_path, worker_class,
                                                                      operator):
    cpus = sorted(os.sched_getaffinity(0))[:CPUS]
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    if operator is not None:
        env["GLIBC_TUNABLES"] = operator
    expected_env = {} if operator is None else {"GLIBC_TUNABLES": operator}
    port = free_port()
    log_path = tmp_path / "master.log"
    with open(log_path, "wb") as log:
        # The default worker count: one per CPU of the mask it starts with.
        master = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), *mervane_cmd, "run",
                                   *CLASSES[worker_class], "-p", str(port)],
                                  cwd=HERE, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: len(workers_of(master.pid)) == CPUS, 30), log_path.read_text()
        pids = set(workers_of(master.pid).values())
        seen = {}

        def every_worker_answered():
            if (r := report(port)) is not None:
                seen[r["pid"]] = r
            return pids <= seen.keys()

        assert wait_until(every_worker_answered, 60, step=0), (seen.keys(), pids, log_path.read_text())
        for pid in pids:
            r = seen[pid]
            assert (r["serving"], r["started"], r["pool"]) == (cpus, cpus, cpus), r
            assert (r["environ"], r["child"]) == (expected_env, expected_env), r
    finally:
        terminate(master)
