#!/usr/bin/env bash
# Builds libFuzzer targets with clang from the sources of the given libraries
# and runs each with scripts/fuzz-run. Any crash or sanitizer report fails the run.
# Usage: run-libfuzzer.sh <work-dir> <seconds> <fuzz-dir> "<target>..." "<pkg-config package>..." <library-dir>...
# Target T is <fuzz-dir>/T_fuzz.cpp with seeds in <fuzz-dir>/corpus/T; each
# library directory gives include/, src/ and the sources src/*.cpp.
set -euo pipefail
work=${1:?work dir}
seconds=${2:?seconds}
fuzz_dir=${3:?fuzz dir}
targets=${4:?targets}
packages="libsodium icu-uc icu-i18n ${5:-}"
shift 5
top=$(cd "$(dirname "$0")/.." && pwd)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
mkdir -p "$work/obj" "$work/bin"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       $(pkg-config --cflags $packages))
sources=()
for lib in "$@"; do
  flags+=(-I"$lib/include" -I"$lib/src")
  sources+=("$lib"/src/*.cpp)
done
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
libs=($(pkg-config --libs $packages) -lfmt)
status=0
for target in $targets; do
  bin="$work/bin/${target}_fuzz"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$fuzz_dir/${target}_fuzz.cpp" "${objects[@]}" "${libs[@]}" -o "$bin"
  "$top/scripts/fuzz-run" "$bin" "$fuzz_dir/corpus/$target" "$work" "$target" "$seconds" || status=1
done
exit $status
