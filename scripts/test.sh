#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests under ASan/UBSan (ctest), then the
# Python and end-to-end tests (pytest) against the package installed in .venv; then the same
# Python tests against CPython 3.12 and 3.13 (.venv-3.12, .venv-3.13, see scripts/build.sh), and
# the smoke test of the repaired wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)
workers=$((jobs < 8 ? jobs : 8))

# CPython 3.12 and 3.13 build at low priority on the cores the 3.11 run below leaves idle; their
# tests wait for that run, so that each test run has the machine to itself. CI must have both.
others=()
for v in 3.12 3.13; do
  if ./scripts/find-python.sh "$v" >/dev/null; then others+=("$v")
  elif [ -n "${CI:-}" ]; then exit 1
  else echo "skipping the tests on CPython $v"; fi
done
mkdir -p build
setsid nice -n 10 bash -c 'for v; do ./scripts/build.sh "$v" || exit; done' - "${others[@]}" >build/pythons.log 2>&1 &
pythons=$!
trap 'kill -- -"$pythons" 2>/dev/null || true' EXIT

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON \
  -DMERVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs")

./scripts/fuzz.sh

python -m pip install -q --no-build-isolation .
python -m pytest -q -n "$workers" "$@"

wait "$pythons" || { tail -n 40 build/pythons.log; echo "building for CPython ${others[*]} failed"; exit 1; }
for v in "${others[@]}"; do
  echo "CPython $v:"
  ".venv-$v/bin/python" -m pytest -q -n "$workers" "$@"
done

./scripts/build-wheel.sh
./scripts/test-wheel.sh
