#!/usr/bin/env python3
"""mervane beside the servers Python teams run instead, in one run: granian (WSGI and ASGI),
bjoern (WSGI), gunicorn (WSGI, sync worker) and uvicorn (ASGI), each with `--workers` processes
at its default settings, and mervane at its defaults and at tuned settings. Every server is pinned
with taskset to the same CPUs (two where the machine has more), wrk -t2 runs on the others.

Cells (wrk -c64 unless --connections says otherwise):
  hello   12-byte response, keep-alive
  close   12-byte response, "Connection: close" on every request (a new connection each)
  64k     64 KiB response
  1m      1 MiB response
  post1m  1 MiB POST, short response

Rounds are interleaved (every server and cell once per round) so that a change in the machine's
load touches all of them alike; each figure is the median over the rounds. Printed per server and
cell: requests per second, p99 latency, and CPU time per request of the server's whole process tree
(user + system from /proc, over the measured seconds), the figure that varies least on a shared
machine.

Usage: .venv/bin/python bench/peers.py [--duration 5] [--rounds 3] [--workers 2] [--connections 64]
           [--servers mervane-wsgi,granian-wsgi,...] [--cells hello,close,64k,1m,post1m]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsgi_hello import HERE, VENV_BIN, cpu_sets, cpu_ticks, free_port, run_wrk, stop, wait_ready  # noqa: E402

MERVANE_TUNED = {
    "wsgi": ["--sync-handler-threads", "64"],
    "asgi": ["--async-worker-threads", "1", "--asgi-event-loop", "uvloop", "--asgi-scheduler", "callback"],
}


def mervane(interface, tuned=False):
    def command(workers, port):
        cmd = [os.path.join(VENV_BIN, "mervane"), "run", f"peers_app:{interface}", "-w", str(workers),
               "--host", "127.0.0.1", "--port", str(port)]
        if interface == "asgi":
            cmd += ["-C", "async", "-i", "asgi"]
        return cmd + (MERVANE_TUNED[interface] if tuned else [])
    return command


def granian(interface):
    def command(workers, port):
        return [os.path.join(VENV_BIN, "granian"), "--interface", interface, "--workers", str(workers),
                "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning", f"peers_app:{interface}"]
    return command


def gunicorn(workers, port):
    return [os.path.join(VENV_BIN, "gunicorn"), "-w", str(workers), "-b", f"127.0.0.1:{port}", "--log-level",
            "warning", "peers_app:wsgi"]


def uvicorn(workers, port):
    # Access lines off, as for the others (none of them logs requests by default).
    return [os.path.join(VENV_BIN, "uvicorn"), "--workers", str(workers), "--host", "127.0.0.1", "--port", str(port),
            "--log-level", "warning", "--no-access-log", "peers_app:asgi"]


def bjoern(workers, port):
    return [sys.executable, os.path.join(HERE, "bjoern_run.py"), "peers_app:wsgi", str(port), str(workers)]


SERVERS = {
    "mervane-wsgi": mervane("wsgi"),
    "mervane-wsgi-tuned": mervane("wsgi", tuned=True),
    "granian-wsgi": granian("wsgi"),
    "bjoern": bjoern,
    "gunicorn": gunicorn,
    "mervane-asgi": mervane("asgi"),
    "mervane-asgi-tuned": mervane("asgi", tuned=True),
    "granian-asgi": granian("asgi"),
    "uvicorn": uvicorn,
}

POST_SCRIPT = 'wrk.method = "POST"\nwrk.body = string.rep("x", 1048576)\n' \
              'wrk.headers["Content-Type"] = "application/octet-stream"\n'


def cells(script_dir):
    post = os.path.join(script_dir, "post1m.lua")
    with open(post, "w") as f:
        f.write(POST_SCRIPT)
    return {
        "hello": ("/", ()),
        "close": ("/", ("-H", "Connection: close")),
        "64k": ("/64k", ()),
        "1m": ("/1m", ()),
        "post1m": ("/upload", ("-s", post)),
    }


def measure_server(name, workers, server_cpus, wrk_cpus, plan, duration, connections):
    """Starts `name`, runs every cell of `plan` against it, stops it; {cell: (rps, p99, cpu_us, errors)}."""
    port = free_port()
    cmd = ["taskset", "-c", ",".join(map(str, server_cpus))] + SERVERS[name](workers, port)
    proc = subprocess.Popen(cmd, cwd=HERE, env=dict(os.environ, PYTHONPATH=HERE), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    results = {}
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    try:
        if not wait_ready(port):
            print(f"{name}: did not start", flush=True)
            return results
        for cell, (path, extra) in plan.items():
            run_wrk(port, 1, connections, wrk_cpus, path, extra)  # warm-up
            before = cpu_ticks({proc.pid})
            rps, p99, non2xx, sock = run_wrk(port, duration, connections, wrk_cpus, path, extra)
            cpu_us = (cpu_ticks({proc.pid}) - before) * tick_us / max(1.0, rps * duration)
            errors = (f"non-2xx {non2xx} " if non2xx != "0" else "") + sock
            results[cell] = (rps, p99, cpu_us, errors)
            print(f"  {name:20} {cell:7} {rps:10.0f} req/s  p99 {p99:8.2f} ms  CPU {cpu_us:7.1f} us/req  {errors}",
                  flush=True)
    finally:
        stop([proc])
    return results


def medians(runs, name, cell):
    """(req/s, p99 ms, CPU us/req, errors seen) over the rounds, or None when nothing was measured."""
    got = [r[cell] for r in runs.get(name, []) if cell in r]
    if not got:
        return None
    return (statistics.median(g[0] for g in got), statistics.median(g[1] for g in got),
            statistics.median(g[2] for g in got), any(g[3] for g in got))


def print_table(names, cell_names, runs):
    print("\nMedians over the rounds: req/s, p99 ms, CPU us/req (! = wrk saw errors in a round)")
    print(f"| {'server':20} |" + "".join(f" {c:>27} |" for c in cell_names))
    print("|" + "-" * 22 + "|" + "".join("-" * 29 + "|" for _ in cell_names))
    for name in names:
        row = f"| {name:20} |"
        for cell in cell_names:
            m = medians(runs, name, cell)
            if m is None:
                row += f" {'-':>27} |"
                continue
            rps, p99, cpu, errors = m
            row += f" {rps:8.0f} {p99:7.2f}ms {cpu:6.1f}us{'!' if errors else ' '}|"
        print(row)


# mervane against the peers the targets name: throughput and CPU per request ratios.
PAIRS = [("mervane-wsgi", "granian-wsgi"), ("mervane-wsgi", "bjoern"), ("mervane-asgi", "uvicorn"),
         ("mervane-asgi", "granian-asgi"), ("mervane-wsgi-tuned", "granian-wsgi"),
         ("mervane-asgi-tuned", "uvicorn"), ("mervane-asgi-tuned", "granian-asgi")]


def print_ratios(cell_names, runs):
    print("\nRatios (req/s x, CPU per request x)")
    print(f"| {'pair':34} |" + "".join(f" {c:>15} |" for c in cell_names))
    print("|" + "-" * 36 + "|" + "".join("-" * 17 + "|" for _ in cell_names))
    for ours, theirs in PAIRS:
        if ours not in runs or theirs not in runs:
            continue
        row = f"| {ours + ' / ' + theirs:34} |"
        for cell in cell_names:
            a, b = medians(runs, ours, cell), medians(runs, theirs, cell)
            row += f" {a[0] / b[0]:5.2f}x  {a[2] / b[2]:5.2f}x |" if a and b and b[0] and b[2] else f" {'-':>15} |"
        print(row)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--servers", default=",".join(SERVERS))
    ap.add_argument("--cells", default="hello,close,64k,1m,post1m")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")
    names = args.servers.split(",")
    unknown = [n for n in names if n not in SERVERS]
    if unknown:
        sys.exit(f"unknown servers: {', '.join(unknown)} (known: {', '.join(SERVERS)})")
    server_cpus, wrk_cpus = cpu_sets()
    print(f"server CPUs {server_cpus}, wrk CPUs {wrk_cpus}, {args.workers} workers, {args.connections} connections, "
          f"{args.duration}s per cell, {args.rounds} rounds", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        all_cells = cells(tmp)
        cell_names = args.cells.split(",")
        plan = {c: all_cells[c] for c in cell_names}
        runs = {name: [] for name in names}
        for r in range(args.rounds):
            print(f"round {r + 1}", flush=True)
            for name in names:
                runs[name].append(measure_server(name, args.workers, server_cpus, wrk_cpus, plan, args.duration,
                                                 args.connections))
    print_table(names, cell_names, runs)
    print_ratios(cell_names, runs)


if __name__ == "__main__":
    main()
