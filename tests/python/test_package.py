import ast
import inspect
import subprocess
import sys
from pathlib import Path

import mervane
import mervane._mervane as ext


def test_extension_imports_with_version():
    assert ext.__version__ == "0.1.0"
    assert mervane.__version__ == "0.1.0"
    assert callable(ext.cli_main)


def test_console_command_runs(mervane_cmd):
    out = subprocess.run(mervane_cmd + ["--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert "0.1.1" in out.stdout


def test_python_dash_m_runs():
    out = subprocess.run([sys.executable, "-m", "mervane", "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0


# The README's uses, as a type checker reads them through the installed stub.
README_USES = '''
import mervane
from mervane import ControlClient, MervaneServer, ServerConfig

c = ControlClient()
c.get_status(); c.get_workers(); c.show_config()
c.scale_to(4); c.restart_worker(None, True); c.reload_config("flat.toml", True); c.shutdown(True)
status: int = c.get_status()["pid"]

config = ServerConfig("app", "application", port=9000)
config.validate()
config.to_toml("flat.toml")
with MervaneServer.from_config(ServerConfig.from_toml("flat.toml")) as server:
    server.status()
events = mervane.LoggingClient("bus.sock", filter_mask=mervane.PLUGIN_FILTER_ACCESS_LOG)
kind: str = events.next_event()["type"]
'''


def test_a_type_checker_sees_the_public_names(tmp_path):
    (tmp_path / "uses.py").write_text(README_USES)
    examples = Path(__file__).resolve().parents[2] / "examples" / "embedded.py"
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "uses.py", str(examples)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    # The stub names what the module exports, no more and no less.
    stub = ast.parse((Path(ext.__file__).parent / "_mervane.pyi").read_text())
    listed = next(node.value for node in stub.body if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    assert ast.literal_eval(listed) == ext.__all__


def test_methods_without_arguments_have_the_self_only_signature():
    methods = [ext.LoggingClient.next_event, ext.ControlClient.get_status, ext.ControlClient.get_workers,
               ext.ControlClient.show_config]
    assert {m.__qualname__: m.__text_signature__ for m in methods} == {m.__qualname__: "($self, /)" for m in methods}
    assert str(inspect.signature(ext.LoggingClient.next_event)) == "(self, /)"
