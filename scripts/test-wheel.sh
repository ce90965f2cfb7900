#!/usr/bin/env bash
# Smoke test of the wheel scripts/build-wheel.sh made for the Python of .venv
# (`./scripts/test-wheel.sh 3.13`: of .venv-3.13, as there): installs it alone into a fresh
# virtual environment of that Python, checks that its extension and the libraries shipped with it
# need nothing beyond the manylinux policy's libraries and each other and that their licences
# travel with them, then runs `mervane --version` and the end-to-end tests of `mervane run` (a
# WSGI and an ASGI app) against it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh "$@"
venv=$VENV
abi=$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheels=(dist/mervane-*-"$abi"-*manylinux*.whl)
[ -f "${wheels[0]}" ] && [ ${#wheels[@]} -eq 1 ] || { echo "expected one $abi wheel in dist/ (scripts/build-wheel.sh ${1:-})"; exit 1; }

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
"$venv/bin/python" -m venv "$fresh"
"$fresh/bin/python" -m pip install -q --no-deps "${wheels[0]}"
"$fresh/bin/mervane" --version

site=$("$fresh/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
shipped=$(ls "$site/mervane.libs" 2>/dev/null || true)
for elf in "$site"/mervane/_mervane*.so "$site"/mervane.libs/*; do
  [ -e "$elf" ] || continue
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
      libc.so.6 | libm.so.6 | libdl.so.2 | librt.so.1 | libpthread.so.0 | libgcc_s.so.1 | libstdc++.so.6 | ld-linux-*.so.2) ;;
      *) grep -qxF "$lib" <<<"$shipped" || { echo "$(basename "$elf") needs $lib, which is neither allowed nor shipped"; exit 1; } ;;
    esac
  done
done

# Every licence file of licenses/ travels in the wheel's metadata.
info=$(ls -d "$site"/mervane-*.dist-info)
for f in licenses/*; do
  [ -f "$info/licenses/$f" ] || { echo "the wheel lacks $f"; exit 1; }
done

MERVANE_TEST_COMMAND="$fresh/bin/mervane" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  tests/python/test_run_e2e.py -k serves_http11
