"""The command line's project templates, configuration reports, daemon mode and PID-file commands."""

import contextlib
import hashlib
import http.client
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from e2e_support import free_port, pids_with_arg, running, terminate, wait_until

import mervane

TESTS = Path(__file__).resolve().parent


def cli(cmd, *args, cwd, timeout=60):
    return subprocess.run([*cmd, *args], capture_output=True, text=True, cwd=cwd, timeout=timeout)


def get(port, path="/", host="127.0.0.1"):
    # Generous: a framework's first request on a loaded machine can take seconds.
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


# ---------------------------------------------------------------------------------------------
# init


# The expected files, by digest: the four starter texts as published, except that the FastAPI
# file names the ASGI protocol (without it the server refuses the async worker class) and the
# Generic file's comment says to set that protocol together with the async class.
TEMPLATES = {
    "generic": (954, 45, "66389760e3947bc6ab36a370e36b1665210b7d63c77301d1093fd10660f258d1", "Generic Configuration:"),
    "flask": (1144, 50, "bf993ec709ac5db592d9cc659fbb6736081ebb2faa52e96d0d6a5165a3d96f5e", "Flask Configuration:"),
    "django": (984, 46, "29f3d6c6d2b2c5d513ebdcece98d96b7b9c20b9acb17a326eace40f602773e58", "Django Configuration:"),
    "fastapi": (1047, 47, "575821e010471d268ad6943a6f4ac1e3a761a58a60b2819894ee46106f8f13c1", "FastAPI Configuration:"),
}


@pytest.mark.parametrize("kind, given", [("generic", None), ("flask", "Flask"), ("django", "DJANGO"), ("fastapi", "fastapi")])
def test_init_writes_each_template_byte_for_byte(mervane_cmd, tmp_path, kind, given):
    size, lines, digest, heading = TEMPLATES[kind]
    args = ["init"] if given is None else ["init", "--project-type", given, "-o", "conf/nested/m.toml"]
    out = cli(mervane_cmd, *args, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    target = tmp_path / ("mervane.toml" if given is None else "conf/nested/m.toml")
    data = target.read_bytes()
    assert (len(data), data.count(b"\n"), hashlib.sha256(data).hexdigest()) == (size, lines, digest)
    assert (tmp_path / "logs").is_dir()  # where the templates' access and error logs go
    shown = "mervane.toml" if given is None else "conf/nested/m.toml"
    assert out.stdout.startswith(
        f"✓ Created {given or 'generic'} configuration file\n  File: {shown}\n\nNext steps:\n"
        f"  1. Edit {shown} to configure your application\n"
        f"  2. Run: mervane run --config {shown} your_app:application\n\n{heading}\n")
    assert out.stdout.endswith("\n\n")
    assert "Mervane run" not in out.stdout
    assert not [p for p in target.parent.iterdir() if p.name.startswith(".")]  # no temporary file left


def test_init_never_replaces_a_file_without_force(mervane_cmd, tmp_path):
    target = tmp_path / "mervane.toml"
    target.write_text("keep me\n")
    refused = cli(mervane_cmd, "init", "--project-type", "rails", cwd=tmp_path)  # the file is reported first
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr == "Error: Configuration file already exists: mervane.toml\nUse --force to overwrite\n"
    assert target.read_text() == "keep me\n"

    unknown = cli(mervane_cmd, "init", "--project-type", "Rails", "-o", "other.toml", cwd=tmp_path)
    assert unknown.stderr == "Error: Unknown project type: 'rails'\nValid types: flask, django, fastapi, generic\n"
    assert not (tmp_path / "other.toml").exists()

    forced = cli(mervane_cmd, "init", "-f", "--project-type", "flask", cwd=tmp_path)
    assert forced.returncode == 0
    assert hashlib.sha256(target.read_bytes()).hexdigest() == TEMPLATES["flask"][2]


@pytest.mark.parametrize(
    "kind, app, path, expected",
    [
        ("generic", "validated_app:application", "/", b"method=GET"),
        ("flask", "flask_app:app", "/", b"hello"),
        ("django", "django_app:application", "/stats", b'"finished"'),
        ("fastapi", "fastapi_app:app", "/items/7", b'"item_id":"7"'),
    ],
)
def test_each_template_serves_an_app_of_its_kind(mervane_cmd, tmp_path, kind, app, path, expected):
    assert cli(mervane_cmd, "init", "--project-type", kind, cwd=tmp_path).returncode == 0
    apps = TESTS / ("asgi_apps" if kind == "fastapi" else "wsgi_apps")
    port = free_port()
    server = subprocess.Popen(
        [*mervane_cmd, "run", "--config", "mervane.toml", app, "--pythonpath", str(apps), "-p", str(port), "-w", "1",
         "--host", "127.0.0.1"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: port_open(port) or server.poll() is not None, timeout=20) and server.poll() is None
        status, body = get(port, path)
        assert status < 500
        assert expected in body
        assert wait_until(lambda: (tmp_path / "logs" / "access.log").stat().st_size > 0, timeout=10)
    finally:
        out, err = terminate(server)
    assert server.returncode == 0, err


# ---------------------------------------------------------------------------------------------
# config show, config validate, check


def flat_file(path, **changes):
    config = mervane.ServerConfig("flat_app", "application", **changes)
    config.to_toml(str(path))
    return path


def test_check_reads_what_init_writes_and_names_a_run_that_reads_it(mervane_cmd, tmp_path):
    assert cli(mervane_cmd, "init", "--project-type", "django", cwd=tmp_path).returncode == 0
    with open(tmp_path / "mervane.toml", "a") as f:
        f.write("portt = 1\n")  # lands in [ssl]: a typo the report must name
    out = cli(mervane_cmd, "check", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "  • unknown key 'portt' in table [ssl] is ignored\n" in out.stdout
    assert out.stdout.endswith(
        "Configuration Summary:\n  Server:    0.0.0.0:8000\n  Workers:   4 (sync)\n"
        "  App:       myproject.wsgi:application\n\n✓ Ready to run!\n\n"
        "Start the server with:\n  mervane run --config mervane.toml\n")
    show = cli(mervane_cmd, "config", "show", cwd=tmp_path)
    assert show.stdout == ("Current Configuration:\n  Host: 0.0.0.0\n  Port: 8000\n  Workers: 4\n"
                           "  Worker Class: sync\n  Timeout: 30s\n  App Module: myproject.wsgi\n"
                           "  App Callable: application\n")
    assert cli(mervane_cmd, "config", "validate", cwd=tmp_path).stdout == "✓ Configuration is valid\n"


def test_a_flat_file_is_still_read(mervane_cmd, tmp_path):
    flat_file(tmp_path / "flat.toml", port=80, workers=None)
    out = cli(mervane_cmd, "check", "flat.toml", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "⚠️  Warnings:\n  • port 80 requires root privileges on Unix systems\n\n" in out.stdout
    assert "flat_app:application" in out.stdout
    assert "mervane run --config" not in out.stdout  # run reads the sectioned layout only
    assert cli(mervane_cmd, "config", "validate", "flat.toml", cwd=tmp_path).returncode == 0


@pytest.mark.parametrize(
    "content, stdout_tail, error",
    [
        (None, "✗ Failed to load configuration\n\n", "Error: Configuration error: Failed to read config: "),
        ("[server]\nport = 0\nhost = \"\"\n", "Errors:\n  Invalid configuration: ", "Error: Invalid configuration: "),
        ("[server\n", "✗ Failed to load configuration\n\n", "Error: Configuration error: Invalid TOML: "),
    ],
    ids=["missing", "two-rule-errors", "not-toml"],
)
def test_check_and_validate_refuse_bad_files(mervane_cmd, tmp_path, content, stdout_tail, error):
    if content is not None:
        (tmp_path / "mervane.toml").write_text(content)
    out = cli(mervane_cmd, "check", cwd=tmp_path)
    assert out.returncode == 1
    assert out.stdout.startswith("Checking configuration: mervane.toml\n\n")
    assert stdout_tail in out.stdout
    assert out.stderr.startswith(error)
    if content and "port = 0" in content:
        errors_line = out.stdout.split("Errors:\n")[1].splitlines()[0]
        assert "; " in errors_line  # both rule failures on one line
    validate = cli(mervane_cmd, "config", "validate", cwd=tmp_path)
    assert validate.returncode == 1 and validate.stdout == "" and validate.stderr.startswith(error)


# ---------------------------------------------------------------------------------------------
# daemon mode, status, stop, restart


def hello_app(directory):
    (directory / "hello_app.py").write_text(
        "def app(environ, start_response):\n"
        "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
        "    return [b'hello from the daemon']\n")


def start_daemon(cmd, cwd, port, pid_path, *extra):
    return cli(cmd, "run", "hello_app:app", "-w", "1", "-p", str(port), "--control-socket",
               str(cwd / "ctl.sock"), "--pid", pid_path, *extra, cwd=cwd)


def kill_leftovers(port):
    for pid in pids_with_arg(str(port)):
        os.kill(pid, signal.SIGKILL)


def test_daemon_round_trip(mervane_cmd, tmp_path):
    (tmp_path / "-d").mkdir()
    hello_app(tmp_path / "-d")  # importable only through the value "-d" of --pythonpath
    port = free_port()
    pid_path = tmp_path / "x" / "y.pid"
    # -ld: the daemon flag inside a group of short flags starts exactly one background copy.
    started = start_daemon(mervane_cmd, tmp_path, port, "x/y.pid", "-ld", "--pythonpath", "-d")
    try:
        assert started.returncode == 0, started.stderr
        pid = int(pid_path.read_text())
        assert pid_path.read_text() == str(pid)
        assert started.stdout == ("🔄 Starting daemon...\n" f"✓ Daemon started with PID: {pid}\n" "  PID file: x/y.pid\n")
        assert get(port) == (200, b"hello from the daemon")
        assert os.getsid(pid) == pid  # a session of its own: the caller's terminal cannot signal it

        status = cli(mervane_cmd, "status", "--pid", "x/y.pid", "-v", cwd=tmp_path)
        assert status.stdout.startswith(f"✓ Server is running\n  PID: {pid}\n  PID file: x/y.pid\n\nProcess Information:\n")
        assert f"{pid}     1 " in status.stdout and status.stdout.endswith("\n\n")

        second = start_daemon(mervane_cmd, tmp_path, free_port(), "x/y.pid")
        assert second.returncode == 1
        assert f"PID file x/y.pid is in use by a running server (PID {pid})" in second.stderr
        assert int(pid_path.read_text()) == pid

        stop = cli(mervane_cmd, "stop", "--pid", "x/y.pid", cwd=tmp_path)
        assert stop.returncode == 0, stop.stderr
        assert stop.stdout == (f"Stopping server (PID: {pid})...\n  Graceful stop requested\n"
                               "✓ Server stopped\n  PID file removed: x/y.pid\n")
        assert not pid_path.exists()
        assert not port_open(port)
        assert wait_until(lambda: not pids_with_arg(f"--port={port}") and not running(pid)
                          and not pids_with_arg(f"mervane-logger-{pid}.sock"), timeout=5)
        after = cli(mervane_cmd, "status", "--pid", "x/y.pid", cwd=tmp_path)
        assert after.stdout == "✗ Server is not running (PID file not found)\n  Expected: x/y.pid\n"
    finally:
        kill_leftovers(port)


@contextlib.contextmanager
def daemon(cmd, cwd, pid_name, *extra):
    """A server started in daemon mode: yields (pid, port); whatever is left is killed after."""
    hello_app(cwd)
    port = free_port()
    started = start_daemon(cmd, cwd, port, pid_name, "-d", *extra)
    assert started.returncode == 0, started.stderr
    try:
        yield int((cwd / pid_name).read_text()), port
    finally:
        kill_leftovers(port)


def test_restart_stops_the_server_with_sigterm_and_says_how_to_start_it(mervane_cmd, tmp_path):
    with daemon(mervane_cmd, tmp_path, "s.pid", "--access-log", "server.log") as (pid, port):
        out = cli(mervane_cmd, "restart", "--pid", "s.pid", cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        assert out.stdout == (f"Restarting server...\n  Stopping current server (PID: {pid})...\n  ✓ Server stopped\n"
                              "\n  Please restart the server manually with:\n    mervane run --pid s.pid <options>\n")
        assert not (tmp_path / "s.pid").exists() and not port_open(port)
        # SIGTERM, not SIGKILL: the master had the time to shut its workers down in order.
        assert wait_until(lambda: "Initiating graceful shutdown" in (tmp_path / "server.log").read_text(), timeout=5)
        again = cli(mervane_cmd, "restart", cwd=tmp_path)
        assert again.stdout == ("Restarting server...\n  No running server found\n\n"
                                "  Please restart the server manually with:\n    mervane run --pid mervane.pid <options>\n")


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["-C", "async"], "Error: Invalid configuration: "),
        (["--access-log", "no/such/dir/access.log"], "Cannot open the access log"),
    ],
    ids=["invalid", "unusable-log"],
)
def test_daemon_mode_refuses_before_it_starts_anything(mervane_cmd, tmp_path, args, fragment):
    hello_app(tmp_path)
    out = start_daemon(mervane_cmd, tmp_path, free_port(), "d.pid", "-d", *args)
    assert out.returncode == 1 and fragment in out.stderr
    assert "Daemon started" not in out.stdout and not (tmp_path / "d.pid").exists()


def test_daemon_mode_reports_ready_only_once_a_worker_serves(mervane_cmd, tmp_path):
    # No worker can import the application: the start failed, and the caller hears why at once.
    port = free_port()
    started = time.monotonic()
    try:
        out = cli(mervane_cmd, "run", "no_such_module_here:app", "-w", "2", "-p", str(port), "--control-socket",
                  str(tmp_path / "ctl.sock"), "--pid", "d.pid", "-d", cwd=tmp_path)
        assert out.returncode == 1, out.stdout + out.stderr
        assert "Daemon started" not in out.stdout
        assert "All workers failed" in out.stderr and "No module named 'no_such_module_here'" in out.stderr, out.stderr
        assert time.monotonic() - started < 20
        assert wait_until(lambda: not pids_with_arg(f"--port={port}"), 10)
        assert not (tmp_path / "d.pid").exists()
    finally:
        kill_leftovers(port)


def test_daemon_mode_reports_a_copy_that_fails_to_start(mervane_cmd, tmp_path):
    hello_app(tmp_path)
    (tmp_path / "afile").write_text("")
    out = start_daemon(mervane_cmd, tmp_path, free_port(), "afile/d.pid", "-d")
    assert out.returncode == 1
    assert out.stdout == "🔄 Starting daemon...\n"
    assert "Not a directory" in out.stderr


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.mark.parametrize(
    "content, reason",
    [
        ("0", "0 is not a process id"),
        ("1", "1 is the init process"),
        ("-5", "invalid digit found in string"),
        ("+", "invalid digit found in string"),
        ("2147483648", "outside the range of process ids"),
        ("4294967295", "outside the range of process ids"),
        ("4294967296", "number too large to fit in target type"),
        ("PIDMAX", "above the kernel's largest process id"),
        ("", "cannot parse integer from empty string"),
    ],
)
def test_dangerous_pid_files_are_refused_before_any_signal(mervane_cmd, tmp_path, content, reason):
    if content == "PIDMAX":
        content = str(int(Path("/proc/sys/kernel/pid_max").read_text()) + 1)
    (tmp_path / "bad.pid").write_text(content)
    # 0 would signal this test's own process group and 4294967295 every process it may signal.
    for command in (["stop", "--force"], ["restart"], ["status"]) if content in ("0", "4294967295") else (["stop"],):
        out = cli(mervane_cmd, *command, "--pid", "bad.pid", cwd=tmp_path)
        assert out.returncode == 1
        assert out.stderr.startswith("Error: Invalid PID file bad.pid: ") and reason in out.stderr
        assert out.stdout == ("Restarting server...\n" if command == ["restart"] else "")
        assert (tmp_path / "bad.pid").read_text() == content


def test_stale_and_reused_pids_are_never_signalled(mervane_cmd, tmp_path):
    dead = dead_pid()
    (tmp_path / "dead.pid").write_text(f"  {dead}\n ")
    status = cli(mervane_cmd, "status", "--pid", "dead.pid", cwd=tmp_path)
    assert status.stdout == (f"✗ Server is not running (stale PID file)\n  PID: {dead} (process not found)\n"
                             "  PID file: dead.pid\n\n  Tip: Remove the stale PID file with:\n       rm dead.pid\n")
    assert (tmp_path / "dead.pid").exists()
    stop = cli(mervane_cmd, "stop", "--pid", "dead.pid", cwd=tmp_path)
    assert stop.stdout == "✗ Server is not running (stale PID file)\n  Removing PID file: dead.pid\n"
    assert not (tmp_path / "dead.pid").exists()

    # A live process that is not this server: its pid was reused after the server ended.
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        (tmp_path / "reused.pid").write_text(str(other.pid))
        status = cli(mervane_cmd, "status", "--pid", "reused.pid", cwd=tmp_path)
        assert "not this server" in status.stdout
        for command in (["stop"], ["stop", "--force"], ["restart"]):
            out = cli(mervane_cmd, *command, "--pid", "reused.pid", cwd=tmp_path)
            assert out.returncode == 0 and "stale PID file" in out.stdout
            assert other.poll() is None
            (tmp_path / "reused.pid").write_text(str(other.pid))
    finally:
        other.kill()
        other.wait()


def test_stop_force_ends_the_master_and_its_workers(mervane_cmd, tmp_path):
    with daemon(mervane_cmd, tmp_path, "f.pid") as (pid, port):
        out = cli(mervane_cmd, "stop", "-f", "--pid", "f.pid", cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        assert "  Force stop requested\n✓ Server stopped\n" in out.stdout
        assert not (tmp_path / "f.pid").exists()
        assert wait_until(lambda: not pids_with_arg(f"--port={port}"), timeout=10)
        assert not port_open(port)


def test_a_foreground_master_removes_its_pid_file_when_it_stops(mervane_cmd, tmp_path):
    hello_app(tmp_path)
    port = free_port()
    server = subprocess.Popen([*mervane_cmd, "run", "hello_app:app", "-w", "1", "-p", str(port), "--pid", "run/m.pid",
                               "--control-socket", str(tmp_path / "ctl.sock")],
                              cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    pid_file = tmp_path / "run" / "m.pid"
    try:
        assert wait_until(lambda: port_open(port) or server.poll() is not None, timeout=20)
        assert pid_file.read_text() == str(server.pid)
        assert "running" in cli(mervane_cmd, "status", "--pid", "run/m.pid", cwd=tmp_path).stdout
    finally:
        terminate(server)
    assert server.returncode == 0
    assert not pid_file.exists()
    assert not [p for p in pid_file.parent.iterdir()]  # no temporary file either


def test_a_failed_forced_init_keeps_the_old_file(mervane_cmd, tmp_path):
    import resource

    target = tmp_path / "mervane.toml"
    target.write_text("old\n")

    def small_files():  # the new text cannot be written whole (Python ignores SIGXFSZ)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

    out = subprocess.run([*mervane_cmd, "init", "-f", "--project-type", "flask"], cwd=tmp_path,
                         capture_output=True, text=True, preexec_fn=small_files, timeout=60)
    assert out.returncode == 1 and "File too large" in out.stderr
    assert target.read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["logs", "mervane.toml"]
