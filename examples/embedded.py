"""Runs the example WSGI app from Python instead of the command line.

    python examples/embedded.py [PORT]

Builds a configuration, checks it, keeps a copy as TOML, then starts a master with two workers
in the background, fetches one page and stops the server when the `with` block ends.
"""

import os
import sys
import tempfile
import time
import urllib.request

from mervane._mervane import *  # noqa: F403  (MervaneServer, ServerConfig, WorkerClass, ...)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fetch(url: str, timeout: float = 20.0) -> bytes:
    """The body at `url`, retried while the workers are still starting."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url, timeout=2) as response:
                body: bytes = response.read()
                return body
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    config = ServerConfig("examples.hello", "app", port=port, workers=2,  # noqa: F405
                          worker_class=WorkerClass.Sync, pythonpath=[ROOT])  # noqa: F405
    config.keepalive_timeout = 10
    config.validate()
    print(config)

    with tempfile.TemporaryDirectory() as tmp:
        saved = os.path.join(tmp, "mervane.toml")
        config.to_toml(saved)
        config = ServerConfig.from_toml(saved)  # noqa: F405
        print("read back from", os.path.basename(config.config_path or saved))

    server = MervaneServer.from_config(config)  # noqa: F405
    print(server.status())
    with server:
        server.start()
        print("GET / ->", fetch(f"http://127.0.0.1:{port}/").decode())
    print("stopped")


if __name__ == "__main__":
    main()
