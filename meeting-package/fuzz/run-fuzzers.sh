#!/usr/bin/env bash
# Builds the meeting package fuzz targets with clang's libFuzzer and runs each
# for a bounded time from its seed corpus. Any crash or sanitizer report fails.
# Usage: run-fuzzers.sh <work-dir> [seconds-per-target]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
exec "$top/cmake/run-libfuzzer.sh" "${1:?work dir}" "${2:-${QEV_FUZZ_SECONDS:-20}}" "$here" \
  "manifest package" "libzip" "$top/meeting-package" "$top/tavro-shared/tavro-support"
