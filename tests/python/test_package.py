import subprocess
import sys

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
