#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
targets=(fuzz/*.cpp)
((${#targets[@]})) || exit 0
seconds=${FUZZ_SECONDS:-20}
# clang 19: older clang cannot use the standard library's std::expected (it needs C++20 concepts
# as clang 19 reports them).
CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMERVANE_BUILD_FUZZ=ON -DMERVANE_BUILD_TESTS=OFF -DMERVANE_BUILD_MODULE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build build/fuzz -j "$(nproc)"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${seconds}s"
  ./build/fuzz/"$name" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1 \
    || { tail -50 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done
