"""Where an async worker has no more than a CPU's share of the machine, it runs on one CPU of its
own, and gives it up once other processes crowd it; sync workers, and workers with CPUs to spare,
run wherever the scheduler puts them."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from e2e_support import answers_200, children, cmdline, free_port, terminate, wait_until

HERE = Path(__file__).resolve().parent
APPS = {
    "sync": ["lifecycle_app:wsgi"],
    "async": ["lifecycle_app:asgi", "-C", "async", "-i", "asgi"],
}

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")


def two_cpus() -> list[int]:
    return sorted(os.sched_getaffinity(0))[:2]


def thread_cpus(pid: int) -> dict[str, set[int]]:
    """Each thread of `pid` (by name and id) with the CPUs it may run on."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            out[f"{name}/{tid}"] = os.sched_getaffinity(int(tid))
        except OSError:
            pass  # a thread that just ended
    return out


def workers(master: subprocess.Popen, count: int) -> list[int]:
    found = []

    def listed():
        found[:] = [p for p in children(master.pid) if "--worker-mode" in cmdline(p)]
        return len(found) == count

    assert wait_until(listed, 30)
    return found


def start(mervane_cmd, tmp_path, worker_class, cpus, count):
    port = free_port()
    log = open(tmp_path / "master.log", "wb")
    proc = subprocess.Popen(
        ["taskset", "-c", ",".join(map(str, cpus)), *mervane_cmd, "run", *APPS[worker_class], "-p", str(port),
         "-w", str(count), "--log-stdout"],
        cwd=HERE, stdout=log, stderr=subprocess.STDOUT)
    log.close()

    assert wait_until(lambda: answers_200(port, 2), 30), (tmp_path / "master.log").read_text()
    return proc, port


@pytest.mark.parametrize("worker_class, count, bound", [
    ("async", 2, True),    # two workers, two CPUs: one each
    ("async", 1, False),   # a CPU to spare
    ("sync", 2, False),
])
def test_workers_with_a_cpus_share_run_on_one_of_their_own(mervane_cmd, tmp_path, worker_class, count, bound):
    cpus = two_cpus()
    proc, _ = start(mervane_cmd, tmp_path, worker_class, cpus, count)
    try:
        seen = []
        for pid in workers(proc, count):
            # The port answers once one worker serves: each is looked at once it serves too.
            serves = "mervane-asgi-lo" if worker_class == "async" else "mervane-sync"
            assert wait_until(lambda: any(n.startswith(serves) for n in thread_cpus(pid)), 30), thread_cpus(pid)
            threads = thread_cpus(pid)
            loop = [c for name, c in threads.items() if name.startswith(("mervane-asgi-lo", "async-worker"))]
            if not bound:
                assert all(c == set(cpus) for c in threads.values()), threads
                continue
            assert loop and all(len(c) == 1 for c in loop), threads
            assert len(set(map(frozenset, loop))) == 1, threads  # the event loop and the runtime together
            seen.append(next(iter(loop[0])))
        if bound:
            assert sorted(seen) == cpus
    finally:
        terminate(proc)


@pytest.mark.skipif(shutil.which("wrk") is None, reason="needs wrk")
def test_a_crowded_worker_leaves_its_cpu(mervane_cmd, tmp_path):
    cpus = two_cpus()
    proc, port = start(mervane_cmd, tmp_path, "async", cpus, 2)
    # Two processes that never sleep on each CPU, and clients that keep both workers busy: each
    # worker gets a third of its CPU while its requests wait.
    hogs = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-c", "while True: pass"])
            for c in cpus for _ in range(2)]
    load = subprocess.Popen(["wrk", "-t2", "-c64", "-d120s", f"http://127.0.0.1:{port}/"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = tmp_path / "master.log"
    try:
        pids = workers(proc, 2)
        assert wait_until(lambda: log.read_text(errors="replace").count("to run on any: other processes were taking its time") == 2,
                          60), log.read_text(errors="replace")
        for pid in pids:
            threads = thread_cpus(pid)
            assert all(c == set(cpus) for c in threads.values()), threads
    finally:
        for p in [*hogs, load]:
            p.kill()
            p.wait()
        terminate(proc)
