#!/usr/bin/env bash
# Builds the description-check fuzz target with clang's libFuzzer and runs it
# for a bounded time from its seed corpus (scripts/fuzz-run). Any crash,
# sanitizer report or text the check and GStreamer read differently fails.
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
"$here/../../scripts/fuzz-run" "$bin" "$here/corpus/sdp" "$work" sdp "$seconds"
