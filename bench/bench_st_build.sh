#!/usr/bin/env bash
# The build of a large generated program (100 function blocks of about 490 lines and one
# program, about 49,600 lines of ST) with scripts/build-plc.sh, beside the time of its largest
# single unit compiled alone: the split into units that build in parallel is worth what the
# first is above the second.
#   bash bench/bench_st_build.sh [--windows] [BLOCKS [LINES]]
# KARVON_JOBS chooses the parallel jobs (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flag=()
[ "${1:-}" = --windows ] && { flag=(--windows); shift; }
blocks=${1:-100} lines=${2:-490}
work=$root/out/bench-st-build
rm -rf "$work" && mkdir -p "$work"
python3 "$root/compiler/tests/large_program.py" "$work/large.st" "$blocks" "$lines"
echo "program: $(wc -l <"$work/large.st") lines of ST, $blocks function blocks"
jobs=${KARVON_JOBS:-$(nproc)}
start=$(date +%s.%N)
KARVON_JOBS=$jobs bash "$root/scripts/build-plc.sh" "${flag[@]}" -o "$work" "$work/large.st" >/dev/null
end=$(date +%s.%N)
build=$(ls -d "$work"/.build-large-*)
gen=$build/large_st
units=$(ls "$gen"/plc_pous_*.cpp | wc -l)
largest=$(ls -S "$gen"/plc_pous_*.cpp | head -n 1)
# The unit's own compile command, as ninja ran it.
cmd=$(ninja -C "$build" -t commands | grep -F -- "-c $largest" | tail -n 1)
unit_start=$(date +%s.%N)
(cd "$build" && eval "$cmd")
unit_end=$(date +%s.%N)
printf 'build-plc.sh, all of it (%s jobs, %s POU units): %.1f s\n' "$jobs" "$units" \
  "$(echo "$end - $start" | bc)"
printf 'its largest unit alone (%s, %s KiB): %.1f s\n' "$(basename "$largest")" \
  "$(($(stat -c %s "$largest") / 1024))" "$(echo "$unit_end - $unit_start" | bc)"
# What each unit of the program took in that build (ninja's log, milliseconds).
awk -F'\t' '$4 ~ /large_st\/plc_(app|pous_[0-9]+)\.cpp\.o$/ { t[$4] = $2 - $1 }
  END { for (u in t) { n++; s += t[u]; if (t[u] > m) m = t[u] }
        printf "the program'"'"'s %d units in that build: %.1f s of compiling in all, %.1f s the longest\n", n, s / 1000, m / 1000 }' \
  "$build/.ninja_log"
