# Sourced by the scripts that take a CPython version as their argument: with none they work in
# .venv (made from python3); with one (3.12, 3.13) in .venv-VERSION, made from that CPython (see
# scripts/find-python.sh). Exports PYTHON and VENV for scripts/install-deps.sh.
if (($#)) && [ -n "$1" ]; then
  PYTHON=$(./scripts/find-python.sh "$1")
  VENV=.venv-$1
fi
export PYTHON=${PYTHON:-python3} VENV=${VENV:-.venv}
