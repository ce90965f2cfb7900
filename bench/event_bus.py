#!/usr/bin/env python3
"""What the event bus costs and delivers: the WSGI hello world under the same wrk load, served by a
master that writes an access log without an event bus, the same with an event bus nobody has
subscribed to, and the same with one `LoggingClient` subscribed to access events. Rounds are
interleaved so that a busy shared machine weighs on every variant alike. Prints requests per
second, p99 latency and server CPU time per request (master, workers and logger daemon, and the
daemon's own share, which is where the bus does its work) for each variant, the ratios against the run without a bus, and the access events per second the
subscriber received (with the share of the requests it saw).

Usage: .venv/bin/python bench/event_bus.py [--duration 10] [--connections 64] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsgi_hello import HERE, VENV_BIN, cpu_sets, cpu_ticks, free_port, run_wrk, stop, wait_ready  # noqa: E402

# Counts the access events received from the start of the load until the bus has been quiet for a
# second; prints "<events> <seconds from the first to the last> <how it ended>".
SUBSCRIBER = r'''
import sys, time
from mervane import _mervane as ext
client = ext.LoggingClient(sys.argv[1], filter_mask=ext.PLUGIN_FILTER_ACCESS_LOG, read_timeout_ms=1000)
print("ready", flush=True)
count, first, last, ended = 0, 0.0, 0.0, "quiet"
while True:
    try:
        client.next_event()
    except RuntimeError as e:
        if "Resource temporarily unavailable" not in str(e):
            ended = str(e)  # dropped by the bus (a slow consumer, say)
            break
        if count:
            break
        continue
    last = time.monotonic()
    first = first or last
    count += 1
print(count, last - first, ended.replace(" ", "_"))
'''


def start_master(port, directory, server_cpus, workers, bus):
    env = dict(os.environ, PYTHONPATH=HERE)
    cmd = ["taskset", "-c", ",".join(map(str, server_cpus)), os.path.join(VENV_BIN, "mervane"), "run",
           "wsgi_hello_app:app", "--host", "127.0.0.1", "--port", str(port), "--workers", str(workers),
           "--access-log", os.path.join(directory, "access.log")]
    if bus:
        cmd += ["--plugin-socket", os.path.join(directory, "bus.sock")]
    return subprocess.Popen(cmd, cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def logger_daemon(master):
    """The pid of the logger daemon the master started (its child, in a process group of its own)."""
    for _ in range(100):
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except (OSError, ValueError, IndexError):
                continue
            if parent == master.pid and b"logger-daemon" in args:
                return int(entry)
        time.sleep(0.1)
    sys.exit(f"master {master.pid} runs no logger daemon")


def measure(port, master, daemon, args, wrk_cpus):
    """req/s, p99 ms, server CPU us per request (every process of the server) and the logger
    daemon's share of it."""
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    before, daemon_before = cpu_ticks({master.pid, daemon}), cpu_ticks({daemon})
    rps, p99, non2xx, sock = run_wrk(port, args.duration, args.connections, wrk_cpus)
    requests = max(1.0, rps * args.duration)
    cpu_us = (cpu_ticks({master.pid, daemon}) - before) * tick_us / requests
    daemon_us = (cpu_ticks({daemon}) - daemon_before) * tick_us / requests
    return rps, p99, cpu_us, daemon_us, f"{non2xx} {sock}".strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workers", type=int, default=0, help="default: the server CPUs")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed")
    server_cpus, wrk_cpus = cpu_sets()
    workers = args.workers or len(server_cpus)
    print(f"server CPUs {server_cpus}, wrk and subscriber CPUs {wrk_cpus}, {workers} workers, "
          f"{args.connections} connections, {args.duration}s x {args.rounds} rounds")

    with tempfile.TemporaryDirectory(prefix="mv-bus-") as tmp:
        plain_dir, bus_dir = os.path.join(tmp, "plain"), os.path.join(tmp, "bus")
        os.makedirs(plain_dir)
        os.makedirs(bus_dir)
        plain_port, bus_port = free_port(), free_port()
        masters = [start_master(plain_port, plain_dir, server_cpus, workers, False),
                   start_master(bus_port, bus_dir, server_cpus, workers, True)]
        try:
            if not (wait_ready(plain_port) and wait_ready(bus_port)):
                sys.exit("a server did not start")
            daemons = [logger_daemon(m) for m in masters]
            for port in (plain_port, bus_port):
                run_wrk(port, 2, args.connections, wrk_cpus)  # warm-up
            results = {"no bus": [], "bus, idle": [], "bus + subscriber": []}
            delivered = []
            for r in range(args.rounds):
                for variant in results:
                    i = 0 if variant == "no bus" else 1
                    port, master, daemon = (plain_port, bus_port)[i], masters[i], daemons[i]
                    sub = None
                    if variant == "bus + subscriber":
                        sub = subprocess.Popen(
                            ["taskset", "-c", ",".join(map(str, wrk_cpus)), sys.executable, "-c", SUBSCRIBER,
                             os.path.join(bus_dir, "bus.sock")], stdout=subprocess.PIPE, text=True)
                        assert sub.stdout.readline().strip() == "ready"
                    rps, p99, cpu_us, daemon_us, errors = measure(port, master, daemon, args, wrk_cpus)
                    results[variant].append((rps, p99, cpu_us, daemon_us))
                    line = (f"round {r + 1} {variant:17}: {rps:10.0f} req/s  p99 {p99:7.2f} ms  "
                            f"CPU {cpu_us:6.2f} us/req (logger daemon {daemon_us:5.2f})")
                    if errors not in ("0", ""):
                        line += f"  non-2xx/socket errors {errors}"
                    if sub is not None:
                        count, seconds, ended = sub.communicate(timeout=args.duration + 30)[0].split()
                        count, seconds = int(count), float(seconds)
                        rate = count / seconds if seconds else 0.0
                        delivered.append((rate, count / max(1.0, rps * args.duration), ended))
                        line += f"  | subscriber {rate:9.0f} events/s ({ended})"
                    print(line, flush=True)
        finally:
            stop(masters)

    print()
    base = statistics.median(x[0] for x in results["no bus"])
    base_cpu = statistics.median(x[2] for x in results["no bus"])
    for variant, runs in results.items():
        rps = statistics.median(x[0] for x in runs)
        p99 = statistics.median(x[1] for x in runs)
        cpu = statistics.median(x[2] for x in runs)
        daemon_cpu = statistics.median(x[3] for x in runs)
        print(f"median {variant:17}: {rps:10.0f} req/s ({rps / base:5.3f}x)  p99 {p99:7.2f} ms  "
              f"CPU {cpu:6.2f} us/req ({cpu / base_cpu:5.3f}x), logger daemon {daemon_cpu:5.2f} us/req")
    if delivered:
        rate = statistics.median(d[0] for d in delivered)
        share = statistics.median(d[1] for d in delivered)
        print(f"subscriber: {rate:.0f} access events/s delivered (median), {share * 100:.1f}% of the requests seen")


if __name__ == "__main__":
    main()
