#!/usr/bin/env bash
# Builds the meeting package fuzz targets with clang's libFuzzer and runs each
# for a bounded time from its seed corpus. Any crash or sanitizer report fails.
# Usage: run-fuzzers.sh <work-dir> [seconds-per-target]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=${1:?work dir}
seconds=${2:-${QEV_FUZZ_SECONDS:-20}}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
mkdir -p "$work/obj" "$work/bin"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$here/../include" -I"$here/../src" -I"$top/libs/qev-proto/include" -I"$top/libs/qev-proto/src"
       -I"$top/tavro-shared/tavro-support/include" $(pkg-config --cflags libsodium libzip icu-uc))
sources=("$here"/../src/*.cpp "$top"/libs/qev-proto/src/json_pull.cpp "$top"/tavro-shared/tavro-support/src/*.cpp)
objects=()
pids=()
for src in "${sources[@]}"; do
  obj="$work/obj/$(echo "$src" | sed "s|$top/||; s|/|_|g").o"
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    pids+=($!)
    if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
libs=($(pkg-config --libs libsodium libzip icu-uc) -lfmt)
status=0
for target in manifest package; do
  bin="$work/bin/${target}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/${target}_fuzz.cpp" "${objects[@]}" "${libs[@]}" -o "$bin"
  "$top/scripts/fuzz-run" "$bin" "$here/corpus/$target" "$work" "$target" "$seconds" || status=1
done
exit $status
