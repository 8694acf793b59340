#!/usr/bin/env bash
# Builds the native library and the host program, then runs the host with its defaults: the PLC
# runs the default scenario for a few seconds and stops cleanly. Extra arguments go to the host
# (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${KARVON_OUT:-$(pwd)/out}
bash scripts/install-deps.sh >/dev/null || { echo "installing dependencies failed"; exit 1; }
cmake -S . -B "$out/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/native" --target karvon karvon_host >/dev/null
# The PLC's state (its retain files) goes with the build, not into the sources; a --state-dir
# among the arguments comes later and wins.
exec "$out/native/bin/karvon_host" --state-dir "$out/karvon.state" "$@"
