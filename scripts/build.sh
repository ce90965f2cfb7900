#!/usr/bin/env bash
# Builds and installs the package into .venv (incremental: the build directory is kept), so that
# `mervane` and `import mervane` work from the virtual environment.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
.venv/bin/python -m pip install -q --no-build-isolation .
