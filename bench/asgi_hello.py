#!/usr/bin/env python3
"""ASGI hello world, side by side: mervane's async worker and uvicorn (uvloop + httptools), under
the same wrk load (-t2 -c64), in one run. Both servers are confined to the same CPUs with taskset
(two where the machine has more), wrk runs on the others. Each server is measured at a few worker
counts and its best one is kept. Prints requests per second and p99 latency, then the ratio.

Usage: .venv/bin/python bench/asgi_hello.py [--duration 10] [--connections 64] [--rounds 1]
                                          [--schedulers task,callback]
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsgi_hello import HERE, VENV_BIN, cpu_sets, measure_best, print_ratios  # noqa: E402

import subprocess  # noqa: E402


def start_servers(kind, workers, port, server_cpus, loop):
    pin = ["taskset", "-c", ",".join(map(str, server_cpus))]
    env = dict(os.environ, PYTHONPATH=HERE)
    if kind.startswith("mervane"):
        scheduler = kind.partition("-")[2] or "task"
        # Worker processes bind the port themselves (SO_REUSEPORT); no master is needed here.
        threads = os.environ.get("BENCH_MERVANE_THREADS", "1")
        return [subprocess.Popen(pin + [os.path.join(VENV_BIN, "mervane"), "run", "asgi_hello_app:app",
                                        "--host", "127.0.0.1", "--port", str(port), "--worker-mode",
                                        "--worker-id", str(i), "--worker-class", "async", "--protocol", "asgi",
                                        "--async-worker-threads", threads, "--asgi-event-loop", loop,
                                        "--asgi-scheduler", scheduler, "--no-metrics-workers-enabled"],
                                 cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for i in range(workers)]
    cmd = [os.path.join(VENV_BIN, "uvicorn"), "--loop", "uvloop", "--http", "httptools", "--workers", str(workers),
           "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning", "--no-access-log",
           "asgi_hello_app:app"]
    return [subprocess.Popen(pin + cmd, cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--loop", default="uvloop", help="mervane's event loop (asyncio or uvloop)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="measure every configuration this many times, interleaved; keep the best")
    ap.add_argument("--schedulers", default="task",
                    help="mervane's ASGI schedulers to measure, comma-separated (task, callback)")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")
    server_cpus, wrk_cpus = cpu_sets()
    n = len(server_cpus)
    kinds = [f"mervane-{s}" for s in args.schedulers.split(",")] + ["uvicorn"]
    print(f"server CPUs {server_cpus}, wrk CPUs {wrk_cpus}, {args.connections} connections, {args.duration}s")
    plan = [(kind, workers) for _ in range(args.rounds) for kind in kinds for workers in (n, 2 * n)]
    best = measure_best(plan, lambda kind, workers, port: start_servers(kind, workers, port, server_cpus, args.loop),
                        args.connections, args.duration, wrk_cpus)
    print_ratios(best, "uvicorn")


if __name__ == "__main__":
    main()
