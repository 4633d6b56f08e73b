#!/usr/bin/env bash
# Signs a file with a fresh minisign key and checks the tool's answers.
set -euo pipefail
tool=$1
minisign=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'package bytes' >"$dir/p.deb"
"$minisign" -G -W -p "$dir/k.pub" -s "$dir/k.sec" >/dev/null
"$minisign" -S -s "$dir/k.sec" -m "$dir/p.deb" -x "$dir/p.sig" -t "$(printf 'timestamp:1\tversion:1.4.0')" >/dev/null
key=$(base64 -w0 <"$dir/k.pub")
sig=$(base64 -w0 <"$dir/p.sig")
expect() {
  local want=$1; shift
  local got
  got=$("$tool" "$@" || true)
  if [ "$got" != "$want" ]; then
    echo "expected: $want"; echo "got:      $got"; exit 1
  fi
}
expect ok "$dir/p.deb" "$key" "$sig" 1.4.0
expect "The update was signed for version 1.4.0 but the update endpoint announced version 1.5.0. The endpoint response may have been tampered with to force installing a different release." \
  "$dir/p.deb" "$key" "$sig" 1.5.0
printf 'tampered' >"$dir/p.deb"
expect "signature verification failed" "$dir/p.deb" "$key" "$sig" 1.4.0
echo passed
