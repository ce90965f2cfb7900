"""The module surface of the command line: cli_main, the module constants, exits and errors."""

import os
import signal
import subprocess
import sys

import pytest

from e2e_support import cmdline, free_port, pids_with_arg, terminate, wait_until

import mervane
import mervane._mervane as ext


def run_cli(*args, env=None, cwd=None):
    """Runs cli_main in a fresh interpreter (help, version and usage errors end the process)."""
    code = "import sys, mervane; sys.exit(mervane.cli_main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60,
                          env=env, cwd=cwd)


def test_module_constants_and_all():
    assert ext.__version__ == "0.1.0"
    assert ext.DEFAULT_LOG_SOCKET == "/tmp/mervane-logger.sock"
    assert ext.DEFAULT_CONTROL_SOCKET == "/tmp/mervane-control.sock"
    assert ext.PLUGIN_FILTER_ALL == (
        ext.PLUGIN_FILTER_LOG_MESSAGE | ext.PLUGIN_FILTER_ACCESS_LOG | ext.PLUGIN_FILTER_METRICS)
    assert ext.__all__[-2:] == ["__version__", "__doc__"]
    assert ext.cli_main.__text_signature__ == "(args)"


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("mervane._mervane")
    import importlib

    again = importlib.import_module("mervane._mervane")
    assert again is first
    sys.modules["mervane._mervane"] = first


@pytest.mark.parametrize(
    "value, fragment",
    [
        ("run", "argument 'args':"),
        (42, "'int' object cannot be cast as 'Sequence'"),
        (["run", 3], "'int' object cannot be cast as 'str'"),
    ],
    ids=["str", "not-a-sequence", "non-str-item"],
)
def test_cli_main_refuses_wrong_argument_types(value, fragment):
    with pytest.raises(TypeError, match="argument 'args': ") as info:
        ext.cli_main(value)
    assert fragment in str(info.value)


def test_cli_main_accepts_a_tuple_and_a_keyword_and_reports_failures(capfd):
    assert ext.cli_main(args=("run", "--app-module", "m")) == 1
    err = capfd.readouterr().err
    assert err == "Error: Both --app-module and --app-callable must be provided together\n"


@pytest.mark.parametrize(
    "args, status, stream, fragment",
    [
        ([], 2, "stderr", "Subcommands:"),
        (["--version"], 0, "stdout", "0.1.1"),
        (["run", "-V"], 0, "stdout", "0.1.1"),
        (["config"], 2, "stderr", "validate"),
        (["logger-daemon", "--help"], 0, "stdout", "--plugin-socket-mode"),
        (["run", "--port", "65536"], 2, "stderr", "65536"),
        (["run", "--plugin-socket-mode", "1000"], 2, "stderr", "expected octal range 001..777"),
        (["run", "a:b", "--h2c", "--no-h2c"], 1, "stderr", "Error: Conflicting flags: --h2c and --no-h2c"),
        (["run", "a:b", "--protocol", "http"], 1, "stderr", "Error: Configuration error: Unknown protocol type: http"),
        (["run", "a:b", "-w", "0"], 1, "stderr", "Error: Invalid configuration: "),
        (["run", "a:b", "--worker-mode"], 1, "stderr", "Error: Worker ID required in worker mode"),
        (["config", "show", "/nonexistent/m.toml"], 1, "stderr", "Error: Configuration error: Failed to read config: "),
        (["run", "a:b", "--daemon", "-w", "0"], 1, "stderr", "Error: Invalid configuration: "),
    ],
    ids=["nothing", "version", "run-version", "config-alone", "hidden-help", "port-range", "socket-mode",
         "flag-pair", "protocol", "invalid-config", "worker-id", "config-show-missing", "daemon-refused"],
)
def test_exit_statuses_and_streams(args, status, stream, fragment):
    out = run_cli(*args)
    assert out.returncode == status, (out.stdout, out.stderr)
    assert fragment in getattr(out, stream)
    if status == 0:
        assert out.stderr == ""
    if status == 1:
        assert out.stdout == ""


@pytest.mark.parametrize(
    "extra, starts_logger",
    [
        (["--log-stdout"], True),
        (["--plugin-socket", "PLUGIN"], True),
        (["--error-log", "ERRLOG"], True),  # an error log alone is still written
        (["--access-log", "   "], False),  # blank: logging stays off
        ([], False),
        (["--log-stdout", "--workers", "0"], False),  # refused before the logger would start
    ],
    ids=["log-stdout", "plugin-socket", "error-log", "blank-access-log", "no-logging", "refused-config"],
)
def test_master_starts_the_logger_daemon_only_when_logging_is_active(tmp_path, extra, starts_logger):
    sock = tmp_path / "log.sock"
    extra = [str(tmp_path / "plugin.sock") if a == "PLUGIN" else str(tmp_path / "e.log") if a == "ERRLOG" else a
             for a in extra]
    env = dict(os.environ, MERVANE_LOG_SOCKET=str(sock))
    args = ["run", "no_such_module:app", "--workers", "1", "--port", str(free_port()),
            "--control-socket", str(tmp_path / "ctl.sock"), *extra]
    out = tmp_path / "out"
    with open(out, "wb") as out_file:
        master = subprocess.Popen([sys.executable, "-m", "mervane", *args], env=env, cwd=tmp_path,
                                  stdout=out_file, stderr=subprocess.PIPE)
    try:
        if starts_logger:
            assert wait_until(sock.exists, 20), "no logger daemon bound the log socket"
        else:
            # The daemon is started before the banner is printed: once it is (or the start was
            # refused), no daemon runs and none will.
            assert wait_until(lambda: master.poll() is not None or "Address:" in out.read_text(), 20)
            assert not [pid for pid in pids_with_arg(str(sock)) if "logger-daemon" in cmdline(pid)]
            assert not sock.exists()
    finally:
        terminate(master, timeout=15)
        for pid in pids_with_arg(str(sock)):
            os.kill(pid, signal.SIGKILL)


def test_cli_main_releases_the_interpreter_lock_while_the_command_runs(tmp_path):
    # The logger daemon runs until killed; a Python thread must keep running meanwhile.
    marker = tmp_path / "thread-ran"
    sock = tmp_path / "log.sock"
    code = (
        "import threading, time, pathlib, mervane\n"
        f"def mark():\n    time.sleep(0.2)\n    pathlib.Path({str(marker)!r}).write_text('ok')\n"
        "threading.Thread(target=mark, daemon=True).start()\n"
        f"mervane.cli_main(['logger-daemon', '--socket', {str(sock)!r}])\n"
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: marker.exists() or proc.poll() is not None)
        assert marker.exists()
        assert wait_until(sock.exists)  # the daemon itself is running
    finally:
        proc.kill()
        proc.communicate()


def test_logger_daemon_reports_a_bind_failure(tmp_path):
    out = run_cli("logger-daemon", "--socket", str(tmp_path / "missing-dir" / "log.sock"))
    assert out.returncode == 1
    assert out.stderr.startswith("Error: Runtime error: ")
