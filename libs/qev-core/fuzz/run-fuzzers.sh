#!/usr/bin/env bash
# Builds the scrubber's fuzz target with clang's libFuzzer and runs it for a
# bounded time from its seed corpus. Any crash or sanitizer report fails the run.
# Usage: run-fuzzers.sh <work-dir> [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
work=${1:?work dir}
seconds=${2:-${QEV_FUZZ_SECONDS:-20}}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
mkdir -p "$work/obj" "$work/bin"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$here/../include" -I"$here/../src" -I"$top/tavro-shared/tavro-support/include"
       $(pkg-config --cflags libsodium icu-uc icu-i18n))
sources=("$here"/../src/*.cpp "$top"/tavro-shared/tavro-support/src/*.cpp)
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
libs=($(pkg-config --libs libsodium icu-uc icu-i18n) -lfmt)
bin="$work/bin/redact_fuzz"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/redact_fuzz.cpp" "${objects[@]}" "${libs[@]}" -o "$bin"
corpus="$work/corpus/redact"
mkdir -p "$corpus"
cp -n "$here/corpus/redact"/* "$corpus"/ 2>/dev/null || true
echo "fuzzing redact for ${seconds}s"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/redact-" "$corpus" > "$work/redact.log" 2>&1; then
  echo "fuzz target redact failed:"
  tail -40 "$work/redact.log"
  exit 1
fi
grep -E "^Done|#[0-9]+ *DONE" "$work/redact.log" | tail -1 || true
