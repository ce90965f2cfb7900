#!/usr/bin/env bash
# Prints the interpreter of CPython $1 (e.g. 3.13): python3.13 on PATH if it runs (a pyenv shim
# may not), else the newest of pyenv's builds of that version, free-threaded ones left out.
set -euo pipefail
if p=$(command -v "python$1") && "$p" -c '' 2>/dev/null; then
  echo "$p"
  exit 0
fi
p=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*[0-9]/bin/"python$1" 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$p" ] || { echo "CPython $1 not found on PATH or under pyenv's versions" >&2; exit 1; }
echo "$p"
