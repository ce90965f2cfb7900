"""The event bus and its metrics as users meet them: `LoggingClient` subscribed to a logger daemon
fed with records, and to a whole server under requests whose latencies are known."""

import http.client
import math
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import logwire
from e2e_support import free_port, pids_with_arg, terminate, wait_until, when_listening
from mervane import _mervane as ext
from test_logger_daemon import start_daemon, stop_daemon
from test_startup_e2e import start_master, text_of  # noqa: F401 (start_master is a fixture)

IPC_FIELDS = ["active_clients", "accepted_total", "acl_denied_total", "auth_failed_total", "auth_rate_limited_total",
              "subscribe_invalid_total", "subscribe_timeout_total", "slow_consumer_disconnect_total",
              "heartbeat_timeout_total", "write_timeout_total", "oversized_event_total"]


def ipc_counters(path: Path) -> dict[str, int] | None:
    """The counters of the last PLUGIN_IPC line of the error log."""
    lines = [line for line in (path.read_text() if path.exists() else "").splitlines()
             if line.startswith("PLUGIN_IPC ")]
    if not lines:
        return None
    pairs = dict(field.split("=") for field in lines[-1].split()[1:])
    assert list(pairs) == IPC_FIELDS
    return {k: int(v) for k, v in pairs.items()}


@pytest.fixture
def daemon(mervane_cmd, short_dir):
    """A logger daemon with an event bus; yields (log socket, bus socket, error log)."""
    bus, error = short_dir / "bus.sock", short_dir / "error.log"
    proc, sock = start_daemon(mervane_cmd, short_dir, "--plugin-socket", str(bus), "--error-log", str(error),
                              "--metrics-interval-ms", "200", "--plugin-auth-token", "s3cret",
                              "--plugin-auth-fail-max-attempts", "2", "--plugin-max-clients", "2")
    # The bus listens before the daemon's clock starts: its first counters line says it serves.
    assert wait_until(lambda: ipc_counters(error)), "the event bus never reported its counters"
    yield sock, str(bus), error
    stop_daemon(proc)


def send_records(sock, *records: bytes) -> None:
    with logwire.connect(str(sock)) as s:
        s.sendall(b"".join(logwire.frame(r) for r in records))


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, (TypeError, "LoggingClient() missing required argument 'socket'")),
        # The log socket would be the only default, and it never answers a subscription.
        ({"socket": None}, (TypeError, "argument 'socket': the event bus has no default socket")),
        ({"socket": 1}, (TypeError, "argument 'socket': 'int' object cannot be cast as 'str'")),
        ({"socket": "s", "auth_token": b"t"}, (TypeError, "argument 'auth_token': 'bytes' object cannot be cast")),
        ({"socket": "s", "filter_mask": 256}, (OverflowError, "out of range integral type conversion attempted")),
        ({"socket": "s", "filter_mask": -1}, (OverflowError, "out of range integral type conversion attempted")),
        ({"socket": "s", "filter_mask": 1.0}, (TypeError, "argument 'filter_mask': 'float' object")),
        ({"socket": "s", "read_timeout_ms": -1}, (OverflowError, "")),
        ({"socket": "s", "write_timeout_ms": "5"}, (TypeError, "argument 'write_timeout_ms': ")),
        ({"socket": "x" * 108}, (RuntimeError, "io error: socket path is longer than 107 bytes")),
        ({"socket": "/nonexistent/bus.sock"}, (RuntimeError, "io error: No such file or directory (os error 2)")),
    ],
    ids=["no-socket", "none-socket", "int-socket", "bytes-token", "mask-256", "mask-negative", "mask-float",
         "negative-timeout", "str-timeout", "long-path", "missing-path"],
)
def test_arguments_are_refused_before_any_connection(kwargs, error):
    kind, text = error
    with pytest.raises(kind) as info:
        ext.LoggingClient(**kwargs)
    assert str(info.value).startswith(text)


def test_the_log_socket_is_no_event_bus_and_the_constructor_does_not_hang(daemon):
    sock, _, _ = daemon
    started = time.monotonic()
    # The daemon reads the subscription as a log record far too large and closes the connection.
    with pytest.raises(RuntimeError, match=r"^io error: "):
        ext.LoggingClient(str(sock))
    assert time.monotonic() - started < 6


def test_events_arrive_as_dicts_by_filter(daemon):
    sock, bus, _ = daemon
    logs = ext.LoggingClient(bus, "s3cret", "test", ext.PLUGIN_FILTER_LOG_MESSAGE, 10_000)
    access = ext.LoggingClient(socket=bus, auth_token="s3cret", filter_mask=ext.PLUGIN_FILTER_ACCESS_LOG,
                               read_timeout_ms=10_000)
    send_records(sock,
                 logwire.log_record(3, 1042, 77, None, "from master"),
                 logwire.access_record(5, 88, 2, "10.0.0.1", "GET", "/x?y=1", "HTTP/1.1", 404, 12, 345),
                 logwire.log_record(2, 7, 88, 2, "from worker"))
    assert logs.next_event() == {"type": "log", "ts_millis": 1042, "level": "WARN", "pid": 77, "worker_id": None,
                                 "message": "from master"}
    assert logs.next_event()["worker_id"] == 2
    event = access.next_event()
    assert list(event) == ["type", "ts_millis", "remote", "method", "uri", "version", "status", "size",
                           "duration_micros"]
    assert event == {"type": "access", "ts_millis": 5, "remote": "10.0.0.1", "method": "GET", "uri": "/x?y=1",
                     "version": "HTTP/1.1", "status": 404, "size": 12, "duration_micros": 345}


def test_tokens_and_the_failure_rate_limit(daemon):
    _, bus, error = daemon
    with pytest.raises(RuntimeError, match="^remote error: authentication_failed - Runtime error: Missing auth token"):
        ext.LoggingClient(bus)
    with pytest.raises(RuntimeError, match="^remote error: authentication_failed - Runtime error: Invalid plugin auth"):
        ext.LoggingClient(bus, "wrong")
    # Two failures within the window: even the right token is refused now.
    with pytest.raises(RuntimeError, match="^remote error: auth_rate_limited - Too many failed authentication"):
        ext.LoggingClient(bus, "s3cret")
    counters = wait_until(lambda: (c := ipc_counters(error)) and c["auth_rate_limited_total"] == 1 and c)
    assert counters["accepted_total"] == 3
    assert counters["auth_failed_total"] == 2
    assert counters["active_clients"] == 0


def test_clients_beyond_the_limit_wait_unserved(daemon):
    _, bus, error = daemon
    held = [ext.LoggingClient(bus, "s3cret") for _ in range(2)]
    with pytest.raises(RuntimeError, match=r"^io error: Resource temporarily unavailable \(os error 11\)"):
        ext.LoggingClient(bus, "s3cret", read_timeout_ms=300)
    assert wait_until(lambda: (c := ipc_counters(error)) and c["accepted_total"] == 3)
    assert ipc_counters(error)["active_clients"] == 2
    del held[0]
    ext.LoggingClient(bus, "s3cret", read_timeout_ms=10_000)


def test_one_object_is_used_by_one_thread_at_a_time(daemon):
    sock, bus, _ = daemon
    client = ext.LoggingClient(bus, "s3cret", filter_mask=ext.PLUGIN_FILTER_LOG_MESSAGE, read_timeout_ms=200)
    got = []
    waiter = threading.Thread(target=lambda: got.append(_next_event_retrying(client)))
    waiter.start()
    # A waiting call releases the interpreter lock (this thread runs) but keeps the object.
    assert wait_until(lambda: _borrowed(client))
    send_records(sock, logwire.log_record(2, 0, 1, None, "wake up"))
    waiter.join(10)
    assert got and got[0]["message"] == "wake up"


def _next_event_retrying(client) -> dict:
    """next_event, again after each read time-out or while the other thread holds the object."""
    while True:
        try:
            return client.next_event()
        except RuntimeError as e:
            if "Resource temporarily unavailable" not in str(e) and str(e) != "Already borrowed":
                raise


def _borrowed(client) -> bool:
    try:
        client.next_event()
    except RuntimeError as e:
        return str(e) == "Already borrowed"  # else a read time-out: this call held the object
    raise AssertionError("an event came before any was sent")


def test_a_signal_handler_ends_the_wait_and_the_stream_goes_on(daemon):
    sock, bus, _ = daemon
    client = ext.LoggingClient(bus, "s3cret", filter_mask=ext.PLUGIN_FILTER_LOG_MESSAGE)

    class Woken(Exception):
        pass

    armed, done = threading.Event(), threading.Event()

    def handler(signum, frame):
        if armed.is_set():
            armed.clear()  # once: the later signals of the sender find nobody waiting
            raise Woken()

    def keep_signalling(main):
        while not done.wait(0.1):
            signal.pthread_kill(main, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    sender = threading.Thread(target=keep_signalling, args=(threading.get_ident(),))
    sender.start()
    try:
        with pytest.raises(Woken):
            armed.set()
            client.next_event()  # no read time-out: only the signal ends this wait
    finally:
        done.set()
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
    send_records(sock, logwire.log_record(4, 0, 1, None, "after the signal"))
    assert client.next_event()["message"] == "after the signal"


def test_metrics_without_requests_write_only_the_bus_line(daemon):
    _, _, error = daemon
    assert wait_until(lambda: ipc_counters(error))
    assert "METRICS" not in error.read_text()


def test_metrics_lines_reach_standard_output_with_log_stdout(mervane_cmd, short_dir):
    out = short_dir / "stdout"
    with open(out, "wb") as out_file:
        proc, sock = start_daemon(mervane_cmd, short_dir, "--log-stdout", "--metrics-interval-ms", "100",
                                  "--plugin-socket", str(short_dir / "bus.sock"), stdout=out_file)
    try:
        send_records(sock, logwire.access_record(0, 1, 0, "127.0.0.1", "GET", "/", "HTTP/1.1", 200, 2, 40))
        assert wait_until(lambda: "\nPLUGIN_IPC " in out.read_text() and "\nMETRICS total_requests=1 " in out.read_text())
    finally:
        stop_daemon(proc)


def test_metrics_lines_of_a_served_request_reach_the_terminal_with_log_stdout(start_master):
    master = start_master("-l", "--metrics-interval-ms", "200")
    assert master.serving()
    assert wait_until(lambda: re.search(r"^METRICS total_requests=[1-9]\d* rps=", text_of(master.out), re.M), 10), \
        text_of(master.out)[-2000:]


# ---- a whole server --------------------------------------------------------------------------------

APP = '''
import time

def application(environ, start_response):
    path = environ["PATH_INFO"]
    if not path.startswith("/sleep/"):
        start_response("404 Not Found", [("Content-Length", "0")])
        return [b""]
    time.sleep(int(path[len("/sleep/"):]) / 1000)
    start_response("200 OK", [("Content-Length", "2")])
    return [b"ok"]
'''

METRICS_KEYS = [
    "type", "uptime_secs", "total_requests", "successful_requests", "failed_requests", "requests_per_second",
    "success_rate", "failure_rate", "avg_response_time_micros", "min_response_time_micros",
    "max_response_time_micros", "p50_response_time_micros", "p95_response_time_micros", "p99_response_time_micros",
    "p999_response_time_micros", "active_connections", "total_connections", "worker_restarts", "status_2xx",
    "status_3xx", "status_4xx", "status_5xx", "backlog", "cpu_percent", "mem_bytes", "error_rate", "error_4xx",
    "error_5xx", "top_errors", "workers"]
ROW_KEYS = ["id", "pid", "active", "restarts", "uptime_secs", "req_total", "rps", "success_rate", "error_rate",
            "active_connections", "cpu_percent", "mem_bytes"]

METRICS_RE = re.compile(
    r"METRICS total_requests=(\d+) rps=\d+\.\d\d success_rate=(\d\.\d{4}) failure_rate=(\d\.\d{4}) "
    r"avg_us=(\d+) min_us=(\d+) max_us=(\d+) status_2xx=(\d+) status_3xx=0 status_4xx=(\d+) status_5xx=0")


# The upper bounds (microseconds) of the latency histogram's buckets; above the last, the last.
LATENCY_BOUNDS = [50, 100, 200, 500, 1_000, 2_000, 5_000, 10_000, 20_000, 50_000, 100_000, 200_000, 500_000,
                  1_000_000, 2_000_000, 5_000_000, 10_000_000, 20_000_000, 50_000_000, 100_000_000]


def _percentile(durations: list[int], q: float) -> int:
    """The bound of the bucket holding the ceil(q * n)-th smallest duration."""
    nth = sorted(durations)[math.ceil(q * len(durations)) - 1]
    return next((b for b in LATENCY_BOUNDS if nth <= b), LATENCY_BOUNDS[-1])


def test_server_metrics_match_known_latencies(mervane_cmd, short_dir):
    (short_dir / "app.py").write_text(APP)
    error, bus = short_dir / "error.log", str(short_dir / "bus.sock")
    port = free_port()
    proc = subprocess.Popen(
        mervane_cmd + ["run", "app:application", "--host", "127.0.0.1", "--port", str(port), "--workers", "2",
                       "--error-log", str(error), "--plugin-socket", bus, "--metrics-interval-ms", "500",
                       "--metrics-percentiles-enabled", "--metrics-os-enabled"],
        cwd=short_dir, env={**os.environ, "MERVANE_LOG_SOCKET": str(short_dir / "log.sock"),
                            "PYTHONPATH": str(short_dir)},
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: _serving(port), 30), "server did not start"
        client = when_listening(lambda: ext.LoggingClient(
            bus, filter_mask=ext.PLUGIN_FILTER_METRICS | ext.PLUGIN_FILTER_ACCESS_LOG, read_timeout_ms=20_000))
        # 9 quick requests and one the app does not know, 10 of 110 ms and one of 250 ms.
        assert _get(port, "/missing") == 404
        for ms in [0] * 9 + [110] * 10 + [250]:
            assert _get(port, f"/sleep/{ms}") == 200

        # The access events carry the durations the histogram was given: on a loaded machine a
        # 110 ms request can take longer than 200 ms, so the expected figures come from them.
        durations: list[int] = []
        event = _wait_for(client, lambda e: e["total_requests"] == 21, durations)
        assert len(durations) == 21
        slept = [0] * 10 + [110_000] * 10 + [250_000]
        assert all(took >= least for took, least in zip(sorted(durations), slept)), sorted(durations)
        assert list(event) == METRICS_KEYS
        assert all(list(row) == ROW_KEYS for row in event["workers"])
        assert (event["successful_requests"], event["failed_requests"]) == (20, 1)
        assert (event["status_2xx"], event["status_4xx"], event["error_4xx"]) == (20, 1, 1)
        assert event["top_errors"] == [{"code": "4xx", "count": 1}]
        for key, q in [("p50", 0.5), ("p95", 0.95), ("p99", 0.99), ("p999", 0.999)]:
            assert event[f"{key}_response_time_micros"] == _percentile(durations, q), (key, sorted(durations))
        assert event["min_response_time_micros"] == min(durations)
        assert event["max_response_time_micros"] == max(durations)
        assert event["avg_response_time_micros"] == sum(durations) // 21
        assert abs(event["failure_rate"] - 1 / 21) < 1e-9

        rows = event["workers"]
        assert sum(row["req_total"] for row in rows) >= 21
        assert all(row["active"] and isinstance(row["active"], bool) and row["pid"] > 0 for row in rows)
        assert event["mem_bytes"] > 0 and all(row["mem_bytes"] > 0 for row in rows)
        # CPU figures need three samplings of /proc.
        later = _wait_for(client, lambda e: all(row["cpu_percent"] is not None for row in e["workers"]))
        assert all(row["cpu_percent"] >= 0 for row in later["workers"])
        assert all(row["active_connections"] is not None for row in later["workers"])  # from WorkerStats

        line = wait_until(lambda: next((m for m in map(METRICS_RE.search, error.read_text().splitlines())
                                        if m and m[1] == "21"), None))
        assert line, error.read_text()
        assert (line[2], line[3], line[7], line[8]) == ("0.9524", "0.0476", "20", "1")
        assert tuple(map(int, line.group(4, 5, 6))) == (sum(durations) // 21, min(durations), max(durations))
        assert ipc_counters(error)["active_clients"] == 1
    finally:
        terminate(proc)
        for pid in pids_with_arg(str(short_dir / "log.sock")):
            os.kill(pid, signal.SIGKILL)


def _serving(port: int) -> bool:
    """Whether the port accepts connections (a request would be counted in the metrics)."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


def _get(port: int, path: str) -> int:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def _wait_for(client, predicate, durations: list[int] | None = None, limit: float = 20.0) -> dict:
    """The next metrics event that satisfies `predicate`; the durations of the access events read
    meanwhile are appended to `durations`."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        event = client.next_event()
        if event["type"] == "access":
            assert durations is not None, event
            durations.append(event["duration_micros"])
            continue
        assert event["type"] == "metrics", event
        if predicate(event):
            return event
    raise AssertionError("no such metrics event")
