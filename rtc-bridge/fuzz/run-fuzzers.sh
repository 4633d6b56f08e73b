#!/usr/bin/env bash
# Builds the description-check fuzz target with clang's libFuzzer and runs it
# for a bounded time from its seed corpus. Any crash, sanitizer report or
# text the check and GStreamer read differently fails the run.
# Usage: run-fuzzers.sh <work-dir> [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?work dir}
seconds=${2:-${QEV_FUZZ_SECONDS:-20}}
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi
mkdir -p "$work/bin"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$here/../src" -I"$here/../include" $(pkg-config --cflags gstreamer-sdp-1.0 gio-2.0))
bin="$work/bin/sdp_fuzz"
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$here/sdp_fuzz.cpp" "$here/../src/sdp/sdp_check.cpp" \
  $(pkg-config --libs gstreamer-sdp-1.0 gio-2.0) -o "$bin"
corpus="$work/corpus/sdp"
mkdir -p "$corpus"
cp -n "$here/corpus/sdp"/* "$corpus"/ 2>/dev/null || true
echo "fuzzing the description checks for ${seconds}s"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -max_len=20000 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/sdp-" "$corpus" > "$work/sdp.log" 2>&1; then
  echo "fuzz target sdp failed:"
  tail -40 "$work/sdp.log"
  exit 1
fi
grep -E "^Done|#[0-9]+ *DONE" "$work/sdp.log" | tail -1 || true
