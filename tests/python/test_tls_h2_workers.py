"""TLS and HTTP/2 served by real worker processes (`mervane run ... --worker-mode`).

The async worker serves a Starlette application over all three HTTP/2 entries and TLS HTTP/1.1;
the sync worker serves Flask over TLS HTTP/1.1. Certificates are made with the openssl command.
"""

import subprocess

import pytest

from e2e_support import self_signed_cert
from test_asgi_worker import start_worker as start_async_worker
from test_asgi_worker import stop_worker
from test_wsgi_worker import Worker as SyncWorker


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return self_signed_cert(tmp_path_factory.mktemp("worker-tls"))


def curl(*args: str) -> bytes:
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-i", *args], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return r.stdout.replace(b"\r\n", b"\n")


def test_async_worker_serves_every_http2_entry(mervane_cmd, tmp_path, certs):
    plain = start_async_worker(mervane_cmd, tmp_path, "starlette_app:app", "--h2c")
    tls = start_async_worker(mervane_cmd, tmp_path, "starlette_app:app", "--ssl-enabled", "--ssl-certfile", certs[0],
                             "--ssl-keyfile", certs[1])
    try:
        for flags, url in ((["--http2-prior-knowledge"], plain.url), (["--http2"], plain.url),
                           (["-k", "--http2"], f"https://127.0.0.1:{tls.port}"),
                           (["-k", "--http1.1"], f"https://127.0.0.1:{tls.port}")):
            out = curl(*flags, f"{url}/hello/h2")
            assert out.endswith(b"\n\nhello h2"), (flags, out)
            assert (b"HTTP/1.1 200" if "--http1.1" in flags else b"HTTP/2 200") in out, (flags, out)
            out = curl(*flags, "--data-binary", "x" * 100000, f"{url}/body")
            assert b'"len":100000' in out, (flags, out)
        assert b"alpha beta gamma" in curl("--http2-prior-knowledge", f"{plain.url}/stream")
    finally:
        stop_worker(plain)
        stop_worker(tls)


def test_sync_worker_serves_tls_http1(mervane_cmd, tmp_path, certs):
    w = SyncWorker(mervane_cmd, tmp_path, "flask_app:app", "--ssl-enabled", "--ssl-certfile", certs[0],
                   "--ssl-keyfile", certs[1]).wait_ready()
    try:
        url = f"https://127.0.0.1:{w.port}"
        out = curl("-k", f"{url}/items/7")
        assert out.startswith(b"HTTP/1.1 200"), out
        assert b"7" in out.split(b"\n\n", 1)[1]
        # A client that prefers h2 (as browsers do) settles on HTTP/1.1 with the sync worker.
        out = curl("-k", "--http2", f"{url}/items/8")
        assert out.startswith(b"HTTP/1.1 200"), out
    finally:
        w.stop()
