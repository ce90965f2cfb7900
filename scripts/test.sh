#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests under ASan/UBSan (ctest) and the
# fuzzers; then, for each CPython (.venv's, 3.12 in .venv-3.12, 3.13 in .venv-3.13), the Python
# and end-to-end tests (pytest) against the repaired wheel installed into that environment, and
# the smoke test of the same wheel in a fresh environment of its own (scripts/test-wheel.sh).
# Each CPython's extension is compiled once, into its wheel: the tests run what a user installs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts (seconds since the start), so a slow run shows where time goes.
step() { echo "== $* (at ${SECONDS}s)"; }
./scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)
# The Python tests mostly wait on servers and clients of their own: two per CPU keep the machine
# busy (the suite is written to pass so loaded), at most 16.
workers=$((2 * jobs < 16 ? 2 * jobs : 16))

# "" stands for .venv's own CPython. CI must have the other two.
versions=("")
for v in 3.12 3.13; do
  if ./scripts/find-python.sh "$v" >/dev/null; then versions+=("$v")
  elif [ -n "${CI:-}" ]; then echo "CI needs CPython $v"; exit 1
  else echo "skipping the tests on CPython $v"; fi
done

# The wheels build one after the other at low priority on the cores the C++ tests leave idle; each
# Python test run waits for its own wheel, and takes the machine from the builds still running.
wheels=build/wheels
mkdir -p "$wheels"
rm -f "$wheels"/*
setsid nice -n 10 bash -c 'for v; do
    ./scripts/build-wheel.sh $v >"'"$wheels"'/${v:-default}.log" 2>&1 || exit
    touch "'"$wheels"'/${v:-default}.done"
  done' - "${versions[@]}" &
builder=$!
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT

step "C++ tests under ASan/UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMERVANE_SANITIZE=ON \
  -DMERVANE_BUILD_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs")

step "fuzzers"
./scripts/fuzz.sh

for v in "${versions[@]}"; do
  name=${v:-default}
  venv=.venv${v:+-$v}
  step "CPython ${v:-of .venv}: its wheel, then the Python tests against it"
  until [ -e "$wheels/$name.done" ]; do
    kill -0 "$builder" 2>/dev/null || [ -e "$wheels/$name.done" ] || {
      tail -n 40 "$wheels/$name.log" 2>/dev/null
      echo "building the wheel for CPython ${v:-of .venv} failed"
      exit 1
    }
    sleep 1
  done
  abi=$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  "$venv/bin/python" -m pip install -q --no-deps --force-reinstall dist/mervane-*-"$abi"-*manylinux*.whl
  "$venv/bin/python" -m pytest -q -n "$workers" "$@"
  ./scripts/test-wheel.sh $v
done
step "all tests passed"
