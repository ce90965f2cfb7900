#!/usr/bin/env python3
"""WSGI hello world, side by side: mervane's sync worker, gunicorn's sync worker and uvicorn in
WSGI mode, under the same wrk load, in one run. All servers are confined to the same CPUs with
taskset (two where the machine has more), wrk runs on the others. Each server is measured at a few
worker counts and its best one is kept. Prints requests per second and p99 latency, then the
ratios against gunicorn.

Usage: .venv/bin/python bench/wsgi_hello.py [--duration 10] [--connections 64]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VENV_BIN = os.path.dirname(sys.executable)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.1)
    return False


def cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 4:
        return cpus[:2], cpus[2:]
    return cpus, cpus


def start_servers(kind, workers, port, server_cpus, connections):  # noqa: C901
    pin = ["taskset", "-c", ",".join(map(str, server_cpus))]
    env = dict(os.environ, PYTHONPATH=HERE)
    if kind == "mervane":
        # Worker processes bind the port themselves (SO_REUSEPORT); no master is needed here. The
        # default handler thread count, unless BENCH_MERVANE_THREADS sets one.
        threads = os.environ.get("BENCH_MERVANE_THREADS")
        tuning = ["--sync-handler-threads", threads] if threads else []
        return [subprocess.Popen(pin + [os.path.join(VENV_BIN, "mervane"), "run", "wsgi_hello_app:app",
                                        "--host", "127.0.0.1", "--port", str(port), "--worker-mode",
                                        "--worker-id", str(i), *tuning,
                                        "--no-metrics-workers-enabled"],
                                 cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for i in range(workers)]
    if kind == "gunicorn":
        cmd = [os.path.join(VENV_BIN, "gunicorn"), "-w", str(workers), "-k", "sync", "-b", f"127.0.0.1:{port}",
               "--log-level", "warning", "wsgi_hello_app:app"]
    else:
        cmd = [os.path.join(VENV_BIN, "uvicorn"), "--interface", "wsgi", "--workers", str(workers), "--host",
               "127.0.0.1", "--port", str(port), "--log-level", "warning", "--no-access-log", "wsgi_hello_app:app"]
    return [subprocess.Popen(pin + cmd, cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)]


def stop(procs):
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGTERM) if p.pid == os.getpgid(p.pid) else p.terminate()
        except ProcessLookupError:
            pass
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def run_wrk(port, duration, connections, wrk_cpus, path="/", extra=()):
    """wrk -t2 on `wrk_cpus` against http://127.0.0.1:port/path (`extra`: more wrk arguments, such
    as a header or a script); returns (req/s, p99 ms, non-2xx count, socket errors text)."""
    cmd = ["taskset", "-c", ",".join(map(str, wrk_cpus)), "wrk", "-t", "2", "-c", str(connections),
           "-d", f"{duration}s", "--latency", *extra, f"http://127.0.0.1:{port}{path}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    # Shown so a server that leaves connections unserved cannot look fast.
    sock = re.search(r"Socket errors: (.*)", out)
    return rps, p99, (errors.group(1) if errors else "0"), (sock.group(1) if sock else "")


def cpu_ticks(roots):
    """CPU time (user + system, in clock ticks) used so far by the processes `roots` and all their
    descendants that are still alive."""
    parent, used = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(entry)] = int(fields[1])
        used[int(entry)] = int(fields[11]) + int(fields[12])
    total = 0
    for pid in used:
        p = pid
        while p > 1 and p not in roots:
            p = parent.get(p, 0)
        if p in roots:
            total += used[pid]
    return total


def measure_best(plan, start, connections, duration, wrk_cpus):
    """Runs wrk against each (kind, workers) of `plan`, started by start(kind, workers, port), and
    prints one row each; returns {kind: (req/s, p99 ms, workers, CPU us per request)} for each
    kind's best run.

    CPU time per request (all server processes, user + system, over the measured run) is printed
    beside the rates: on a shared or virtual machine it varies far less from run to run than
    requests per second do."""
    best = {}
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    for kind, workers in plan:
        port = free_port()
        procs = start(kind, workers, port)
        roots = {p.pid for p in procs}
        try:
            if not wait_ready(port):
                print(f"{kind:8} workers={workers}: did not start")
                continue
            run_wrk(port, 2, connections, wrk_cpus)  # warm-up
            before = cpu_ticks(roots)
            rps, p99, non2xx, sock = run_wrk(port, duration, connections, wrk_cpus)
            cpu_us = (cpu_ticks(roots) - before) * tick_us / max(1.0, rps * duration)
        finally:
            stop(procs)
        print(f"{kind:8} workers={workers:2}: {rps:10.0f} req/s  p99 {p99:8.2f} ms  CPU {cpu_us:6.2f} us/req  "
              f"non-2xx {non2xx} {sock}")
        if kind not in best or rps > best[kind][0]:
            best[kind] = (rps, p99, workers, cpu_us)
    print()
    for kind, (rps, p99, workers, cpu_us) in best.items():
        print(f"best {kind:8} ({workers} workers): {rps:10.0f} req/s  p99 {p99:8.2f} ms  CPU {cpu_us:6.2f} us/req")
    return best


def print_ratios(best, reference):
    """One line per measured kind: its best run against the `reference` kind's best run."""
    if reference not in best:
        return
    r_rps, r_p99, _, r_cpu = best[reference]
    for kind, (rps, p99, _, cpu) in best.items():
        if kind != reference:
            print(f"{kind} / {reference}: {rps / r_rps:5.2f}x req/s, p99 {p99 / r_p99:5.2f}x, "
                  f"CPU per request {cpu / r_cpu:5.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--servers", default="mervane,gunicorn,uvicorn")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")
    server_cpus, wrk_cpus = cpu_sets()
    n = len(server_cpus)
    counts = {"mervane": [n, 2 * n], "gunicorn": [2 * n + 1, 4 * n], "uvicorn": [n, 2 * n]}
    print(f"server CPUs {server_cpus}, wrk CPUs {wrk_cpus}, {args.connections} connections, {args.duration}s")
    plan = [(kind, workers) for kind in args.servers.split(",") for workers in counts[kind]]
    best = measure_best(plan, lambda kind, workers, port: start_servers(kind, workers, port, server_cpus,
                                                                         args.connections),
                        args.connections, args.duration, wrk_cpus)
    print_ratios(best, "gunicorn")


if __name__ == "__main__":
    main()
