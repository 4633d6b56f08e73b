#!/usr/bin/env bash
# The program under Xvfb: a first launch keeps running, a later launch hands
# its arguments over and ends at once; without a display the start fails with
# exit code 1 and the shell's line on standard error.
set -euo pipefail
qev=$1
export QEV_NO_REAL_DEVICES=1 NO_AT_BRIDGE=1

out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$qev" 2>&1) && rc=0 || rc=$?
[ "$rc" -eq 1 ] || { echo "no display: exit $rc"; exit 1; }
grep -qx 'qev: the shell failed to start: cannot open the display' <<<"$out" || { echo "no display: $out"; exit 1; }

"$qev" --background &
first=$!
trap 'kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true' EXIT
sock="$XDG_RUNTIME_DIR/app.qev.desktop.instance"
for _ in $(seq 1 600); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "the first launch never listened"; exit 1; }

timeout 60 "$qev" --background qev://room/ABCD-EFGH-JKMN-PQRS-TVWX || { echo "later launch: exit $?"; exit 1; }
kill -0 "$first" || { echo "the first launch ended"; exit 1; }
"$qev" --build-info | grep -q '^version=' || { echo "build info beside a running instance"; exit 1; }
