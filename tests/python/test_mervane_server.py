"""MervaneServer: its methods, and masters run from a Python program (in a child interpreter each,
since a master takes over the process's SIGTERM and SIGINT while it runs)."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from e2e_support import free_port, wait_until
from mervane._mervane import MervaneServer, ServerConfig, WorkerClass

ROOT = Path(__file__).resolve().parents[2]


def server(**kwargs) -> MervaneServer:
    return MervaneServer("app", "application", **kwargs)


# ---- methods that start nothing --------------------------------------------------------------


def test_repr_and_status():
    assert repr(server()) == "MervaneServer(app='app:application', host='127.0.0.1', port=8000)"
    assert server(workers=3).status() == (
        "Mervane Server\n  Address: 127.0.0.1:8000\n  Workers: 3 (sync)\n  App: app:application")
    unset = server(worker_class=WorkerClass.Async)
    count = unset.get_config().get_worker_count()
    assert unset.status().splitlines()[2] == f"  Workers: {count} (async)"


@pytest.mark.parametrize("method, value, field, stored", [
    ("set_log_level", "warn", "log_level", "WARN"),
    ("set_worker_class", "ASYNC", "worker_class", WorkerClass.Async),
    ("set_keepalive", 0, "keepalive_timeout", 0),
    ("set_keepalive", 2**64 - 1, "keepalive_timeout", 2**64 - 1),
    ("set_timeout", 7, "worker_timeout", 7),
], ids=lambda v: None)
def test_editing_methods_store(method, value, field, stored):
    s = server()
    assert getattr(s, method)(value) is None
    assert getattr(s.get_config(), field) == stored


@pytest.mark.parametrize("method, value, error, text", [
    ("set_log_level", "WARNING", ValueError, "Invalid log level. Must be TRACE, DEBUG, INFO, WARN, or ERROR"),
    ("set_log_level", "verbose", ValueError, "Invalid log level. Must be TRACE, DEBUG, INFO, WARN, or ERROR"),
    ("set_log_level", 5, TypeError, "argument 'level': 'int' object cannot be cast as 'str'"),
    ("set_worker_class", "threaded", ValueError, "WorkerClass must be 'sync' or 'async'"),
    ("set_timeout", 0, ValueError, "timeout must be greater than 0"),
    ("set_keepalive", -1, OverflowError, "can't convert negative int to unsigned"),
    ("set_keepalive", "5", TypeError, "argument 'seconds': 'str' object cannot be interpreted as an integer"),
    ("add_pythonpath", None, TypeError, "argument 'path': 'NoneType' object cannot be cast as 'str'"),
], ids=lambda v: None)
def test_editing_methods_refuse_and_keep_the_record(method, value, error, text):
    s = server()
    before = repr(s.get_config()), s.get_config().log_level, s.get_config().keepalive_timeout
    with pytest.raises(error) as info:
        getattr(s, method)(value)
    assert str(info.value) == text
    assert (repr(s.get_config()), s.get_config().log_level, s.get_config().keepalive_timeout) == before


def test_configuration_copies_are_independent():
    s = server()
    s.add_pythonpath("src")
    s.add_pythonpath("src")
    assert s.get_config().pythonpath == ["src", "src"]
    got = s.get_config()
    got.port = 1
    assert got is not s.get_config() and s.get_config().port == 8000

    config = ServerConfig("m", "c", port=9001)
    made = MervaneServer.from_config(config)
    config.port = 9002
    assert "port=9001" in repr(made)
    with pytest.raises(TypeError, match=r"^argument 'config': 'str' object cannot be cast as 'ServerConfig'$"):
        MervaneServer.from_config("m:c")


def test_invalid_configuration_starts_nothing():
    s = server(port=0)
    for start in (s.start, s.run):
        with pytest.raises(ValueError, match=r"^Invalid configuration: port must be greater than 0$"):
            start()
    assert s.stop() is None
    assert s.__exit__(None, None, None) is False
    assert s.__enter__() is s


# ---- masters run from a program ---------------------------------------------------------------

PRELUDE = textwrap.dedent("""\
    import os, signal, sys, threading, time, urllib.request
    from pathlib import Path
    from mervane._mervane import MervaneServer

    port = int(sys.argv[1])
    url = f"http://127.0.0.1:{port}/"

    def fetch():
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(url, timeout=2) as r:
                    return r.read().decode()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def refused():
        try:
            urllib.request.urlopen(url, timeout=2)
        except OSError:
            return True
        return False

    def children():
        found = []
        for task in Path("/proc/self/task").iterdir():
            try:
                found += (task / "children").read_text().split()
            except FileNotFoundError:  # a thread that ended while we looked
                pass
        return found

    def attempt(call):
        try:
            return repr(call())
        except Exception as e:
            return f"{type(e).__name__}: {e}"
    """)


def run_program(body: str, env: dict | None = None) -> subprocess.CompletedProcess:
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code, str(free_port())], cwd=ROOT, capture_output=True,
                          text=True, timeout=120, env=env)


def lines(out: str) -> dict[str, str]:
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def test_with_block_stops_the_master_and_its_workers():
    done = run_program("""\
        s = MervaneServer("examples.hello", "app", port=port, workers=2)
        with s as entered:
            print("entered=", entered is s)
            s.start()
            print("second=", attempt(s.start))
            print("body=", fetch())
            print("workers=", len(children()))
        print("after=", len(children()), refused())
        print("stop=", attempt(s.stop))
        """)
    assert done.returncode == 0, done.stderr
    assert lines(done.stdout) == {
        "entered": " True",
        "second": " RuntimeError: The server is already running: stop() it first",
        "body": " Hello, world",
        "workers": " 2",
        "after": " 0 True",  # no child left, nothing listening
        "stop": " None",
    }


def test_releasing_the_object_or_stopping_at_once_leaves_nothing_running():
    done = run_program("""\
        s = MervaneServer("examples.hello", "app", port=port, workers=1)
        s.start()
        print("stop=", attempt(s.stop))  # whether or not the master had begun
        print("stopped=", len(children()), refused())
        s.start()
        print("body=", fetch())
        del s
        print("after=", len(children()), refused())
        """)
    assert done.returncode == 0, done.stderr
    assert lines(done.stdout) == {"stop": " None", "stopped": " 0 True", "body": " Hello, world",
                                  "after": " 0 True"}


def test_run_in_a_thread_ends_on_sigterm():
    done = run_program("""\
        s = MervaneServer("examples.hello", "app", port=port, workers=1)
        result = []
        t = threading.Thread(target=lambda: result.append(attempt(s.run)))
        t.start()
        print("body=", fetch())
        print("stop=", attempt(s.stop))
        print("status=", attempt(s.status))
        print("enter=", s.__enter__() is s)
        os.kill(os.getpid(), signal.SIGTERM)
        t.join(30)
        print("result=", result, t.is_alive(), len(children()), refused())
        """)
    assert done.returncode == 0, done.stderr
    assert lines(done.stdout) == {
        "body": " Hello, world",
        "stop": " RuntimeError: Already borrowed",
        "status": " RuntimeError: Already mutably borrowed",
        "enter": " True",
        "result": " ['None'] False 0 True",  # run returned None, no child left, nothing listening
    }


def run_until_reported(body: str, report: str, env: dict | None = None) -> tuple[str, str]:
    """Runs `body` until its standard error shows `report`, then lets it read one line (it waits
    for that before stopping its server); returns its standard output and error."""
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.Popen([sys.executable, "-c", code, str(free_port())], cwd=ROOT, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err: list[str] = []
    reader = threading.Thread(target=lambda: err.extend(iter(proc.stderr.readline, "")), daemon=True)
    reader.start()
    try:
        assert wait_until(lambda: report in "".join(err), 30), "".join(err)
        proc.stdin.write("\n")
        proc.stdin.close()
        out = proc.stdout.read()
        assert proc.wait(60) == 0, "".join(err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(10)
    return out, "".join(err)


def test_a_failing_master_is_raised_by_run_and_by_the_next_stop(tmp_path):
    out, err = run_until_reported("""\
        s = MervaneServer("examples.hello", "app", port=port, workers=1)
        print("run=", attempt(s.run))
        s.start()
        sys.stdin.readline()
        print("stop=", attempt(s.stop))
        print("again=", attempt(s.stop))
        """, "Server error: ", env=dict(os.environ, MERVANE_BIN_PATH=str(tmp_path / "missing")))
    spawn = "Runtime error: Failed to spawn worker 0: No such file or directory (os error 2)"
    assert lines(out) == {"run": f" RuntimeError: {spawn}", "stop": f" RuntimeError: {spawn}", "again": " None"}
    assert f"Server error: {spawn}\n" in err


def test_a_taken_port_is_refused_before_any_worker_starts():
    out, _ = run_until_reported("""\
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", port))
        taken.listen()
        s = MervaneServer("examples.hello", "app", port=port, workers=1)
        print("run=", attempt(s.run))
        print("children=", len(children()))
        s.start()
        sys.stdin.readline()
        print("stop=", attempt(s.stop))
        """, "Failed to create server: ")
    found = lines(out)
    assert found["run"].startswith(" RuntimeError: ") and "address already in use" in found["run"]
    assert found["children"] == " 0"
    assert found["stop"] == found["run"]


def test_a_server_whose_application_cannot_load_ends_and_stop_reports_why():
    # No worker of the start can load the application: the master gives up at once instead of
    # starting them again and again, and stop() raises what stopped it.
    out, _ = run_until_reported("""\
        s = MervaneServer("no_such_app_module", "app", port=port, workers=2)
        s.start()
        sys.stdin.readline()
        print("stop=", attempt(s.stop))
        print("after=", len(children()))
        """, "Server error: Runtime error: All workers failed: ")
    found = lines(out)
    assert found["stop"].startswith(" RuntimeError: Runtime error: All workers failed: "), found
    assert "No module named 'no_such_app_module'" in found["stop"] and found["after"] == " 0", found


def test_embedded_example_runs():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "embedded.py"), str(free_port())],
                          cwd="/", capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert out[0].startswith("ServerConfig(host='127.0.0.1', port=")
    assert "GET / -> Hello, world" in out
    assert out[-1] == "stopped"
