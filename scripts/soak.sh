#!/usr/bin/env bash
# Builds the native tree and runs the start/stop soak for ROUNDS rounds (default 10000) at a
# 1 ms tick, with every host thread running across each stop; prints its figures: rounds,
# calls per kind and time. Any other soak options follow the rounds, e.g.
#   bash scripts/soak.sh 10000 --host-stops-first
# Fails when the soak finds a leaked handle or a deadlock (its watchdog prints every stack).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${KARVON_OUT:-$root/out}")
jobs=${KARVON_JOBS:-$(nproc)}
rounds=${1:-10000}
shift || true

mkdir -p "$out"
cmake -S "$root" -B "$out/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$out/native.configure.log" 2>&1 || { cat "$out/native.configure.log"; exit 1; }
cmake --build "$out/native" -j "$jobs" --target soak 2>&1 | tail -n 40
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "soak: build FAILED"; exit 1; }
# The library reports the retained size at every start; the soak's own lines are what counts.
"$out/native/bin/soak" --rounds "$rounds" "$@" | grep -v '^Retain size '
exit "${PIPESTATUS[0]}"
