"""The async worker against h2spec, the HTTP/2 conformance suite, over h2c and over TLS.

Every case, the strict ones included, must pass. The one exception is on the h2c port, which also
serves HTTP/1: an invalid connection preface there is read as an HTTP/1 request and refused with
an HTTP/1.1 400, which h2spec cannot read as HTTP/2; the test checks that answer itself.
"""

import os
import shutil
import socket
import stat
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import ROOT
from e2e_support import self_signed_cert
from test_asgi_worker import start_worker, stop_worker

INVALID_PREFACE_CASE = ("http2/3.5", "Sends invalid connection preface")


def find_h2spec() -> Path | None:
    """MERVANE_H2SPEC, else the shared tools folder beside the checkout (../shared/tools/h2spec from
    the project root). A git worktree sits deeper than the main checkout, so every folder above the
    project is tried."""
    if env := os.environ.get("MERVANE_H2SPEC"):
        return Path(env) if Path(env).is_file() else None
    for folder in ROOT.parents:
        candidate = folder / "shared" / "tools" / "h2spec"
        if candidate.is_file():
            return candidate
    return None


@pytest.fixture(scope="module")
def h2spec(tmp_path_factory) -> Path:
    tool = find_h2spec()
    if tool is None:
        pytest.skip("h2spec not found: neither MERVANE_H2SPEC nor ../shared/tools/h2spec beside the project")
    if not os.access(tool, os.X_OK):  # a read-only copy of the shared folder may have lost its mode
        copy = tmp_path_factory.mktemp("h2spec") / "h2spec"
        shutil.copyfile(tool, copy)
        copy.chmod(copy.stat().st_mode | stat.S_IXUSR)
        tool = copy
    return tool


def run_h2spec(tool: Path, port: int, tls: bool, report: Path) -> dict[tuple[str, str], str]:
    """Runs every case, strict ones included; returns each case's outcome: "passed", "failed" or
    "skipped", keyed by (section, title)."""
    args = [str(tool), "-h", "127.0.0.1", "-p", str(port), "-o", "5", "-S", "-j", str(report)]
    if tls:
        args += ["-t", "-k"]
    run = subprocess.run(args, capture_output=True, text=True, timeout=600)
    assert report.exists(), run.stdout + run.stderr
    outcomes = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        kinds = {child.tag for child in case}
        outcome = "skipped" if "skipped" in kinds else "failed" if kinds & {"error", "failure"} else "passed"
        outcomes[(case.get("package"), case.get("classname"))] = outcome
    return outcomes


@pytest.mark.parametrize("entry", ["h2c", "tls"])
def test_every_h2spec_case_passes(h2spec, mervane_cmd, tmp_path, entry):
    if entry == "tls":
        cert, key = self_signed_cert(tmp_path)
        args = ["--ssl-enabled", "--ssl-certfile", cert, "--ssl-keyfile", key]
    else:
        args = ["--h2c"]
    w = start_worker(mervane_cmd, tmp_path, "conformance_app:app", *args)
    try:
        outcomes = run_h2spec(h2spec, w.port, entry == "tls", tmp_path / "report.xml")
        assert len(outcomes) >= 147, outcomes  # h2spec 2.0.0 has 147 cases with the strict ones
        accepted = {INVALID_PREFACE_CASE} if entry == "h2c" else set()
        not_passed = {case: outcome for case, outcome in outcomes.items() if outcome != "passed"}
        assert set(not_passed) <= accepted, not_passed
        if entry == "h2c":
            # The accepted exception, checked for what it is: HTTP/1's answer to a head it cannot parse.
            with socket.create_connection(("127.0.0.1", w.port), timeout=10) as s:
                s.sendall(b"INVALID CONNECTION PREFACE\r\n\r\n")
                reply = b""
                while chunk := s.recv(4096):
                    reply += chunk
            assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply
    finally:
        stop_worker(w)
