#!/usr/bin/env bash
# Builds the scrubber's fuzz target with clang's libFuzzer and runs it for a
# bounded time from its seed corpus. Any crash or sanitizer report fails the run.
# Usage: run-fuzzers.sh <work-dir> [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
exec "$top/cmake/run-libfuzzer.sh" "${1:?work dir}" "${2:-${QEV_FUZZ_SECONDS:-20}}" "$here" \
  "redact" "" "$top/libs/qev-core" "$top/tavro-shared/tavro-support"
