#!/usr/bin/env bash
# Builds and installs the package into .venv (incremental: the build directory is kept), so that
# `mervane` and `import mervane` work from the virtual environment. `./scripts/build.sh 3.13` does
# the same for another CPython (3.12, 3.13) in .venv-3.13 (see scripts/python-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh "$@"
./scripts/install-deps.sh
"$VENV/bin/python" -m pip install -q --no-build-isolation .
