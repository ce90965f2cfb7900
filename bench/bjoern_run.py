"""Serves a WSGI application with bjoern in N processes on one port (bjoern has no command line
and no workers of its own): listen once, fork, and run the same socket in every process.

Usage: python bench/bjoern_run.py module:callable port workers
"""
import importlib
import os
import signal
import sys

import bjoern


def main():
    target, port, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    module, _, attr = target.partition(":")
    app = getattr(importlib.import_module(module), attr)
    bjoern.listen(app, "127.0.0.1", port)
    children = []
    for _ in range(workers - 1):
        pid = os.fork()
        if pid == 0:
            bjoern.run()
            os._exit(0)
        children.append(pid)

    def stop(*_):
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    bjoern.run()


if __name__ == "__main__":
    main()
