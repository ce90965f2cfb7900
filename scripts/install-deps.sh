#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need: C++ libraries and tools from Debian
# packages, Python packages (pinned in requirements-dev.txt) into the project's virtual
# environment .venv (PYTHON and VENV choose another interpreter and environment, as scripts/build.sh
# does for CPython 3.12 and 3.13). Idempotent: what is present is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev libssl-dev libnghttp2-dev libtomlplusplus-dev libcli11-dev libicu-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev
  python3-dev python3-venv
  curl nghttp2-client openssl wrk nginx-light procps
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # nginx is only a benchmark peer: never leave the packaged service running.
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO service nginx stop >/dev/null 2>&1 || true
fi

PY=${PYTHON:-python3}
VENV=${VENV:-.venv}
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
stamp=$VENV/.requirements-stamp
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
