"""Shared fixtures for the Python and end-to-end tests."""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def mervane_cmd() -> list[str]:
    """The installed console command (falls back to `python -m mervane`), or the one that
    MERVANE_TEST_COMMAND names, such as a wheel's installed elsewhere."""
    if cmd := os.environ.get("MERVANE_TEST_COMMAND"):
        return [cmd]
    exe = shutil.which("mervane", path=os.path.dirname(sys.executable))
    return [exe] if exe else [sys.executable, "-m", "mervane"]


@pytest.fixture
def short_dir() -> Path:
    """A private directory with a short path: Unix socket paths are limited to 107 bytes, and
    pytest's tmp_path can be longer."""
    d = Path(tempfile.mkdtemp(prefix="mv-"))
    yield d
    shutil.rmtree(d, ignore_errors=True)
