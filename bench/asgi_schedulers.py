#!/usr/bin/env python3
"""ASGI hello world under mervane's two ASGI schedulers, side by side in one run: "task" (asyncio
tasks fed by a dispatcher thread) and "callback" (coroutines stepped by loop callbacks). Same wrk
load (-t2 -c64), both confined to the same CPUs with taskset, each at its best worker count.
Prints requests per second and p99 latency, then the callback / task ratio.

Usage: .venv/bin/python bench/asgi_schedulers.py [--duration 10] [--connections 64] [--loop uvloop]
                                               [--rounds 1]
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from asgi_hello import start_servers  # noqa: E402
from wsgi_hello import cpu_sets, measure_best, print_ratios  # noqa: E402


def start_workers(scheduler, workers, port, server_cpus, loop):
    return start_servers("mervane-" + scheduler, workers, port, server_cpus, loop)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--loop", default="uvloop", help="event loop (asyncio or uvloop)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="measure every configuration this many times, interleaved; keep the best")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")
    server_cpus, wrk_cpus = cpu_sets()
    n = len(server_cpus)
    print(f"server CPUs {server_cpus}, wrk CPUs {wrk_cpus}, {args.connections} connections, {args.duration}s, "
          f"{args.loop}")
    plan = [(scheduler, workers) for _ in range(args.rounds) for scheduler in ("task", "callback")
            for workers in (n, 2 * n)]
    best = measure_best(plan, lambda scheduler, workers, port: start_workers(scheduler, workers, port, server_cpus,
                                                                              args.loop),
                        args.connections, args.duration, wrk_cpus)
    print_ratios(best, "task")


if __name__ == "__main__":
    main()
