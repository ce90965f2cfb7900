"""The auth tokens stay private: no command line of the server's processes, no configuration view
and no log line shows them, and a configuration file that holds one is its owner's alone."""

import os
import secrets
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from e2e_support import answers_200, free_port, pids_with_arg, terminate, wait_until, when_listening
from mervane import ControlClient, LoggingClient, ServerConfig

ROOT = Path(__file__).resolve().parents[2]


def every_command_line() -> bytes:
    out = b""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                out += Path(f"/proc/{entry}/cmdline").read_bytes() + b"\n"
            except OSError:
                pass
    return out


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground-tokens-in-env", "daemon-tokens-as-options"])
def test_tokens_reach_the_processes_but_no_command_line_view_or_log(mervane_cmd, short_dir, daemon):
    control, plugin = secrets.token_hex(12), secrets.token_hex(12)
    ctl_sock, bus, log = short_dir / "c.sock", short_dir / "bus.sock", short_dir / "server.log"
    port = free_port()
    args = [*mervane_cmd, "run", "examples.hello:app", "-w", "1", "-p", str(port), "--control-socket", str(ctl_sock),
            "--plugin-socket", str(bus), "--access-log", str(log), "--log-level", "DEBUG"]
    env = dict(os.environ)
    if daemon:
        # Typed by the user on the command line: the short-lived parent shows them, the server never.
        args += ["-d", "--pid", str(short_dir / "m.pid"), "--control-auth-token", control,
                 f"--plugin-auth-token={plugin}"]
        started = subprocess.run(args, cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
        assert started.returncode == 0, started.stderr
        proc = None
    else:
        env.update(MERVANE_CONTROL_AUTH_TOKEN=control, MERVANE_PLUGIN_AUTH_TOKEN=plugin)
        proc = subprocess.Popen(args, cwd=ROOT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def ready():
            try:
                client = ControlClient(str(ctl_sock), auth_token=control)
            except RuntimeError:
                return None
            listed = [w["state"] for w in client.get_workers()] == ["running"]
            # A worker is listed from its spawn on; its lines are logged once it has loaded the
            # application, which the first answer shows.
            return client if listed and bus.exists() and answers_200(port) else None
        client = wait_until(ready, 30, 0.1)
        assert client, "the server never answered with its control token"
        # The logger daemon was given the event-bus token: the right one subscribes, another does not.
        when_listening(lambda: LoggingClient(str(bus), plugin, read_timeout_ms=5000))
        with pytest.raises(RuntimeError, match="authentication_failed"):
            LoggingClient(str(bus), control, read_timeout_ms=5000)

        lines = every_command_line()
        assert str(ctl_sock).encode() in lines  # the server's own processes are among them
        assert control.encode() not in lines and plugin.encode() not in lines

        shown = client.show_config()
        assert 'control_auth_token = "***"\n' in shown and 'plugin_auth_token = "***"\n' in shown
        assert control not in shown and plugin not in shown

        # A worker that came up before the logger daemon sends its lines once it reaches it.
        assert wait_until(lambda: log.exists() and "Loaded Python application" in log.read_text(), 20)
        master = proc.pid if proc else int((short_dir / "m.pid").read_text())
        os.kill(master, signal.SIGTERM)
        # The logger daemon writes out what it holds and ends after its master.
        assert wait_until(lambda: not pids_with_arg(str(bus)) and not pids_with_arg(f"--port={port}"), 20)
    finally:
        if proc is not None:
            terminate(proc)
        for pid in set(pids_with_arg(str(bus)) + pids_with_arg(f"--port={port}")):
            os.kill(pid, signal.SIGKILL)
    text = log.read_text()
    assert "Loaded Python application" in text and "Stopped" in text  # every line of the server, DEBUG ones too
    assert control not in text and plugin not in text


def test_configuration_reports_show_no_token(mervane_cmd, tmp_path):
    config = ServerConfig("app", "application", plugin_socket=str(tmp_path / "bus.sock"), plugin_auth_token="tok-31415",
                          control_auth_token="tok-27182")
    config.to_toml(str(tmp_path / "flat.toml"))
    (tmp_path / "broken.toml").write_text('[control]\nauth_token = tok-16180\n')
    for name, command in [("flat.toml", "check"), ("flat.toml", "config show"), ("broken.toml", "check")]:
        out = subprocess.run([*mervane_cmd, *command.split(), name], cwd=tmp_path, capture_output=True, text=True,
                             timeout=30)
        assert out.returncode == (1 if name == "broken.toml" else 0), out.stderr
        assert "tok-" not in out.stdout + out.stderr, (command, name, out.stdout, out.stderr)


@pytest.mark.parametrize(
    "tokens, mode",
    [({}, 0o644), ({"control_auth_token": "t"}, 0o600), ({"plugin_auth_token": "t"}, 0o600)],
    ids=["no-token", "control-token", "plugin-token"],
)
def test_to_toml_keeps_a_file_with_a_token_to_its_owner(tmp_path, tokens, mode):
    path = tmp_path / "c.toml"
    path.write_text("")
    path.chmod(0o644)  # an existing file that everyone may read
    ServerConfig("app", "application", **tokens).to_toml(str(path))
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert ServerConfig.from_toml(str(path)).control_auth_token == tokens.get("control_auth_token")
