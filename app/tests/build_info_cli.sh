#!/usr/bin/env bash
# The installed program prints exactly the five build lines and exits 0.
set -euo pipefail
out=$("$1" --build-info)
[ "$(printf '%s\n' "$out" | wc -l)" -eq 5 ]
printf '%s\n' "$out" | sed -n 1p | grep -qx 'version=0.19.2'
printf '%s\n' "$out" | sed -n 3p | grep -qx 'os=linux'
printf '%s\n' "$out" | sed -n 5p | grep -qx 'native_rtc=true'
