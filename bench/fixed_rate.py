#!/usr/bin/env python3
"""Latency at a fixed request rate over kept-alive connections (what wrk2 measures; wrk2 is not
packaged): `--rate` requests per second in all, spread evenly over `--connections` HTTP/1.1
connections, for `--duration` seconds. Each request has its own start on the schedule, and its
latency counts from that start, not from when it was actually sent: a server that leaves a
connection waiting delays every request queued behind it, and the figures show it (no coordinated
omission). Prints the requests sent and answered, the rate reached and the latency percentiles.

Usage: python bench/fixed_rate.py --port 8000 [--rate 3000] [--connections 16] [--duration 10]
           [--path /]
"""
import argparse
import asyncio
import time


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length:
        await reader.readexactly(length)
    return head[9:12]


async def connection(args, index, start, latencies, errors):
    reader, writer = await asyncio.open_connection(args.host, args.port)
    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode()
    interval = args.connections / args.rate
    first = start + index / args.rate  # connections take turns on the schedule
    i = 0
    try:
        while True:
            due = first + i * interval
            if due >= start + args.duration:
                break
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            writer.write(request)
            status = await read_response(reader)
            if status != b"200":
                errors.append(status)
            latencies.append(time.monotonic() - due)
            i += 1
    except (OSError, asyncio.IncompleteReadError) as e:
        errors.append(repr(e))
    finally:
        writer.close()


async def run(args):
    latencies, errors = [], []
    start = time.monotonic() + 0.5  # time to connect first
    await asyncio.gather(*(connection(args, k, start, latencies, errors) for k in range(args.connections)))
    return latencies, errors


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--rate", type=float, default=3000)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--duration", type=float, default=10)
    ap.add_argument("--path", default="/")
    args = ap.parse_args()
    latencies, errors = asyncio.run(run(args))
    latencies.sort()
    scheduled = int(args.rate * args.duration)
    print(f"rate {args.rate:.0f}/s over {args.connections} connections, {args.duration:.0f}s: "
          f"{len(latencies)} of {scheduled} scheduled requests answered ({len(latencies) / args.duration:.0f}/s), "
          f"{len(errors)} errors")
    print("latency ms: " + "  ".join(f"p{p} {percentile(latencies, p) * 1e3:.2f}" for p in (50, 90, 99, 99.9))
          + f"  max {latencies[-1] * 1e3 if latencies else float('nan'):.2f}")


if __name__ == "__main__":
    main()
