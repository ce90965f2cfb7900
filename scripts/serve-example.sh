#!/usr/bin/env bash
# Builds and installs mervane into .venv, then serves the example WSGI app on 127.0.0.1:8000.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec .venv/bin/mervane run examples.hello:app --host 127.0.0.1 --port 8000 "$@"
