#!/usr/bin/env python3
"""mervane beside the servers Python teams run instead, in one run, each at its default settings
with `--workers` processes: granian (WSGI and ASGI), uWSGI, bjoern and gunicorn (WSGI, sync
worker), uvicorn (ASGI), and nginx as the reference of the HTTP/2 cells. Every server is pinned
with taskset to the same CPUs (two where the machine has more); the load (wrk -t2, h2load -t2)
runs on the others.

Cells:
  hello   12-byte response, keep-alive (wrk -c64, or --connections)
  close   12-byte response, "Connection: close" on every request (a new connection each)
  c1000   12-byte response, keep-alive over 1,000 connections
  64k     64 KiB response
  1m      1 MiB response
  post1m  1 MiB POST, short response
  h2c     12-byte response over cleartext HTTP/2 with prior knowledge (h2load -c16 -m10)
  h2tls   12-byte response over TLS with ALPN h2 (h2load -c16 -m10)
The HTTP/2 cells run mervane's ASGI worker (with --h2c, or with TLS) and nginx, set up as
bench/http2_load.sh sets it up (bench/nginx_h2.sh): keepalive_requests raised so that its
connections last the whole run, its error log checked for a setting it did not take, and every
h2load stream must be answered 200. The other servers are not measured there.

Rounds are interleaved (every server and cell once per round) so that a change in the machine's
load touches all of them alike; each figure is the median over the rounds (at least three make a
median worth reading). Printed per server and cell: requests per second, p99 latency (wrk cells),
and CPU time per request of the server's whole process tree (user + system from /proc, over the
measured seconds), the figure that varies least on a shared machine. The load average is printed
before each round: figures taken on a busy machine say little about requests per second.

`--build LABEL=DIR` (repeatable) adds another mervane build to compare, in the same interleaved
rounds: the `mervane` command in the directory DIR (a virtual environment's bin/), measured as the
servers mervane-wsgi@LABEL and mervane-asgi@LABEL (name them in --servers) at the same settings.

Usage: .venv/bin/python bench/peers.py [--duration 5] [--rounds 3] [--workers 2] [--connections 64]
           [--servers mervane-wsgi,uwsgi,...] [--cells hello,close,c1000,64k,1m,post1m,h2c,h2tls]
           [--build LABEL=DIR ...]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wsgi_hello import HERE, VENV_BIN, cpu_sets, cpu_ticks, free_port, run_wrk, stop, wait_ready  # noqa: E402


class Cell(NamedTuple):
    tool: str  # "wrk" or "h2load"
    path: str = "/"
    extra: tuple = ()
    connections: int = 0  # wrk's -c when set, else --connections
    transport: str = "plain"  # "plain" (HTTP/1.1), "h2c" or "tls"


def cells(script_dir):
    post = os.path.join(script_dir, "post1m.lua")
    with open(post, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = string.rep("x", 1048576)\n'
                'wrk.headers["Content-Type"] = "application/octet-stream"\n')
    return {
        "hello": Cell("wrk"),
        "close": Cell("wrk", extra=("-H", "Connection: close")),
        "c1000": Cell("wrk", connections=1000),
        "64k": Cell("wrk", "/64k"),
        "1m": Cell("wrk", "/1m"),
        "post1m": Cell("wrk", "/upload", ("-s", post)),
        "h2c": Cell("h2load", transport="h2c"),
        "h2tls": Cell("h2load", transport="tls"),
    }


class Tls(NamedTuple):
    cert: str
    key: str


def mervane(interface, bin_dir=VENV_BIN):
    def command(workers, port, transport, tls):
        cmd = [os.path.join(bin_dir, "mervane"), "run", f"peers_app:{interface}", "-w", str(workers),
               "--host", "127.0.0.1", "--port", str(port)]
        if interface == "asgi":
            cmd += ["-C", "async", "-i", "asgi"]
        if transport == "h2c":
            cmd += ["--h2c"]
        elif transport == "tls":
            cmd += ["--ssl-enabled", "--ssl-certfile", tls.cert, "--ssl-keyfile", tls.key]
        return cmd
    return command


def granian(interface):
    def command(workers, port, transport, tls):
        return [os.path.join(VENV_BIN, "granian"), "--interface", interface, "--workers", str(workers),
                "--host", "127.0.0.1", "--port", str(port), "--log-level", "warning", f"peers_app:{interface}"]
    return command


def gunicorn(workers, port, transport, tls):
    return [os.path.join(VENV_BIN, "gunicorn"), "-w", str(workers), "-b", f"127.0.0.1:{port}", "--log-level",
            "warning", "peers_app:wsgi"]


def uwsgi(workers, port, transport, tls):
    # Its own HTTP parser on the socket (no front server), a master process (it stops on SIGTERM
    # with --die-on-term), request lines off as for the others. That parser closes each connection
    # after its response: wrk counts those closes as read errors in the keep-alive cells. (Its
    # HTTP/1.1 socket keeps them, but then each process is held by one client at a time.)
    return [os.path.join(VENV_BIN, "uwsgi"), "--http-socket", f"127.0.0.1:{port}", "--module", "peers_app:wsgi",
            "--processes", str(workers), "--master", "--die-on-term", "--disable-logging"]


def uvicorn(workers, port, transport, tls):
    # Access lines off, as for the others (none of them logs requests by default).
    return [os.path.join(VENV_BIN, "uvicorn"), "--workers", str(workers), "--host", "127.0.0.1", "--port", str(port),
            "--log-level", "warning", "--no-access-log", "peers_app:asgi"]


def bjoern(workers, port, transport, tls):
    return [sys.executable, os.path.join(HERE, "bjoern_run.py"), "peers_app:wsgi", str(port), str(workers)]


def nginx(workers, port, transport, tls):
    return ["bash", os.path.join(HERE, "nginx_h2.sh"), transport, str(port), str(workers),
            *((tls.cert, tls.key) if transport == "tls" else ())]


class Server(NamedTuple):
    command: object
    transports: tuple = ("plain",)  # the cells it is measured in


SERVERS = {
    "mervane-wsgi": Server(mervane("wsgi")),
    "granian-wsgi": Server(granian("wsgi")),
    "uwsgi": Server(uwsgi),
    "bjoern": Server(bjoern),
    "gunicorn": Server(gunicorn),
    "mervane-asgi": Server(mervane("asgi"), ("plain", "h2c", "tls")),
    "granian-asgi": Server(granian("asgi")),
    "uvicorn": Server(uvicorn),
    "nginx": Server(nginx, ("h2c", "tls")),
}


def wait_listening(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def run_h2load(port, duration, cpus, transport):
    """h2load -c16 -m10 -t2 on `cpus`; returns (req/s, p99 ms (none), errors text): every stream
    must have ended with a 2xx, else the errors say how many did not; over TLS the protocol must
    be TLS 1.3, the same for every server."""
    url = f"{'https' if transport == 'tls' else 'http'}://127.0.0.1:{port}/"
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), "h2load", "-c16", "-m10", "-t2", f"-D{duration}", url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    m = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out)
    r = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                  r"(\d+) timeout", out)
    s = re.search(r"status codes: (\d+) 2xx", out)
    if not (m and r and s):
        return 0.0, float("nan"), "h2load failed"
    done, succeeded, failed = int(r.group(1)), int(r.group(2)), sum(int(r.group(i)) for i in (3, 4, 5))
    ok = min(succeeded, int(s.group(1)))
    errors = "" if done and ok == done and not failed else f"{done - ok} of {done} not 200, {failed} failed"
    if transport == "tls" and "TLS Protocol: TLSv1.3" not in out:
        p = re.search(r"TLS Protocol: (\S+)", out)
        errors = (errors + " " if errors else "") + f"negotiated {p.group(1) if p else 'no TLS'}, not TLSv1.3"
    return float(m.group(1)), float("nan"), errors


def run_cell(port, cell, duration, connections, load_cpus):
    """(req/s, p99 ms, errors text) of one run of the cell's load."""
    if cell.tool == "h2load":
        return run_h2load(port, duration, load_cpus, cell.transport)
    rps, p99, non2xx, sock = run_wrk(port, duration, cell.connections or connections, load_cpus, cell.path, cell.extra)
    return rps, p99, (f"non-2xx {non2xx} " if non2xx != "0" else "") + sock


def measure_server(name, workers, server_cpus, load_cpus, plan, duration, connections, tls):
    """Starts `name` once per transport its cells need, runs them, stops it; {cell: (rps, p99,
    cpu_us, errors)}."""
    server = SERVERS[name]
    results = {}
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    for transport in server.transports:
        todo = {c: cell for c, cell in plan.items() if cell.transport == transport}
        if not todo:
            continue
        port = free_port()
        cmd = ["taskset", "-c", ",".join(map(str, server_cpus))] + server.command(workers, port, transport, tls)
        with tempfile.TemporaryFile("w+") as errors_out:
            proc = subprocess.Popen(cmd, cwd=HERE, env=dict(os.environ, PYTHONPATH=HERE), stdout=subprocess.DEVNULL,
                                    stderr=errors_out, start_new_session=True)
            try:
                ready = wait_ready(port) if transport == "plain" else wait_listening(port)
                if not ready:
                    print(f"  {name}: did not start ({transport})", flush=True)
                    continue
                for c, cell in todo.items():
                    run_cell(port, cell, 1, connections, load_cpus)  # warm-up
                    before = cpu_ticks({proc.pid})
                    rps, p99, errors = run_cell(port, cell, duration, connections, load_cpus)
                    cpu_us = (cpu_ticks({proc.pid}) - before) * tick_us / max(1.0, rps * duration)
                    results[c] = (rps, p99, cpu_us, errors)
                    p99_text = f"{p99:8.2f} ms" if p99 == p99 else f"{'-':>11}"
                    print(f"  {name:18} {c:7} {rps:10.0f} req/s  p99 {p99_text}  CPU {cpu_us:7.1f} us/req  {errors}",
                          flush=True)
            finally:
                stop([proc])
            if name == "nginx":
                # What it logged (a setting it did not take): not nginx at full speed.
                errors_out.seek(0)
                if logged := errors_out.read().strip():
                    print(f"  nginx logged:\n{logged}", flush=True)
                    for c in todo:
                        if c in results:
                            results[c] = results[c][:3] + ((results[c][3] + " nginx warned").strip(),)
    return results


def medians(runs, name, cell):
    """(req/s, p99 ms, CPU us/req, errors seen) over the rounds, or None when nothing was measured."""
    got = [r[cell] for r in runs.get(name, []) if cell in r]
    if not got:
        return None
    return (statistics.median(g[0] for g in got), statistics.median(g[1] for g in got),
            statistics.median(g[2] for g in got), any(g[3] for g in got))


def print_table(names, cell_names, runs):
    print("\nMedians over the rounds: req/s, p99 ms, CPU us/req (! = errors in a round)")
    print(f"| {'server':18} |" + "".join(f" {c:>27} |" for c in cell_names))
    print("|" + "-" * 20 + "|" + "".join("-" * 29 + "|" for _ in cell_names))
    for name in names:
        row = f"| {name:18} |"
        for cell in cell_names:
            m = medians(runs, name, cell)
            if m is None:
                row += f" {'-':>27} |"
                continue
            rps, p99, cpu, errors = m
            p99_text = f"{p99:7.2f}ms" if p99 == p99 else f"{'-':>9}"
            row += f" {rps:8.0f} {p99_text} {cpu:6.1f}us{'!' if errors else ' '}|"
        print(row)


# mervane against the peers the targets name: throughput and CPU per request ratios.
PAIRS = [("mervane-wsgi", "granian-wsgi"), ("mervane-wsgi", "uwsgi"), ("mervane-wsgi", "bjoern"),
         ("mervane-asgi", "uvicorn"), ("mervane-asgi", "granian-asgi"), ("mervane-asgi", "nginx")]


def print_ratios(cell_names, runs):
    print("\nRatios (req/s x, CPU per request x)")
    print(f"| {'pair':34} |" + "".join(f" {c:>15} |" for c in cell_names))
    print("|" + "-" * 36 + "|" + "".join("-" * 17 + "|" for _ in cell_names))
    # Each mervane build against the same peers.
    pairs = [(name, theirs) for ours, theirs in PAIRS for name in runs if name == ours or name.startswith(ours + "@")]
    for ours, theirs in pairs:
        if theirs not in runs:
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
    ap.add_argument("--cells", default="hello,close,c1000,64k,1m,post1m,h2c,h2tls")
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=DIR",
                    help="another mervane build to measure, from DIR/mervane")
    args = ap.parse_args()
    for build in args.build:
        label, _, bin_dir = build.partition("=")
        if not label or not os.path.isfile(os.path.join(bin_dir, "mervane")):
            sys.exit(f"--build {build}: expected LABEL=DIR with DIR/mervane")
        SERVERS[f"mervane-wsgi@{label}"] = Server(mervane("wsgi", os.path.abspath(bin_dir)))
        SERVERS[f"mervane-asgi@{label}"] = Server(mervane("asgi", os.path.abspath(bin_dir)), ("plain", "h2c", "tls"))
    names = args.servers.split(",")
    unknown = [n for n in names if n not in SERVERS]
    if unknown:
        sys.exit(f"unknown servers: {', '.join(unknown)} (known: {', '.join(SERVERS)})")
    with tempfile.TemporaryDirectory() as tmp:
        all_cells = cells(tmp)
        cell_names = args.cells.split(",")
        unknown = [c for c in cell_names if c not in all_cells]
        if unknown:
            sys.exit(f"unknown cells: {', '.join(unknown)} (known: {', '.join(all_cells)})")
        plan = {c: all_cells[c] for c in cell_names}
        tools = {cell.tool for cell in plan.values()} | ({"openssl"} if any(c.transport == "tls" for c in plan.values())
                                                          else set())
        if missing := [t for t in sorted(tools) if not shutil.which(t)]:
            sys.exit(f"not installed: {', '.join(missing)}")
        tls = Tls(os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem"))
        if "openssl" in tools:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tls.key, "-out",
                            tls.cert, "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        server_cpus, load_cpus = cpu_sets()
        print(f"server CPUs {server_cpus}, load CPUs {load_cpus}, {args.workers} workers, {args.connections} "
              f"connections, {args.duration}s per cell, {args.rounds} rounds", flush=True)
        runs = {name: [] for name in names}
        for r in range(args.rounds):
            print(f"round {r + 1} (load average {' '.join(f'{x:.1f}' for x in os.getloadavg())})", flush=True)
            for name in names:
                runs[name].append(measure_server(name, args.workers, server_cpus, load_cpus, plan, args.duration,
                                                 args.connections, tls))
    print_table(names, cell_names, runs)
    print_ratios(cell_names, runs)


if __name__ == "__main__":
    main()
