#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests under ASan/UBSan (ctest), then the
# Python and end-to-end tests (pytest) against the package installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON \
  -DMERVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs")

./scripts/fuzz.sh

python -m pip install -q --no-build-isolation .
python -m pytest -q -n "$((jobs < 8 ? jobs : 8))" "$@"
