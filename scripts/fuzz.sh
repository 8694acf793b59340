#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60) from its seed corpus in tests/fuzz/corpus/<target>. What the
# runs add to the corpus stays in the build output ($KARVON_OUT/fuzz-corpus), never in the
# repository; a crash, leak, hang (over 10 s for one input) or an input that takes more than
# 2 GB leaves its input in $KARVON_OUT/fuzz-artifacts and fails the script.
#   bash scripts/fuzz.sh [SECONDS]        KARVON_JOBS: targets run at once
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${KARVON_OUT:-$root/out}")
jobs=${KARVON_JOBS:-$(nproc)}
seconds=${1:-60}
targets=(fuzz_retain fuzz_log fuzz_debugger fuzz_python fuzz_host)
build=$out/fuzz

mkdir -p "$out"
echo "==== fuzz: build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKARVON_FUZZ=ON \
       -DKARVON_TESTS=OFF -DKARVON_BENCH=OFF >"$out/fuzz.configure.log" 2>&1; then
  cat "$out/fuzz.configure.log"; exit 1
fi
cmake --build "$build" -j "$jobs" 2>&1 | tail -n 40
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz: build FAILED"; exit 1; }

artifacts=$out/fuzz-artifacts
rm -rf "$artifacts"
mkdir -p "$artifacts"
# Leaks and undefined behaviour end the run like a crash does.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() { # target
  local t=$1 work=$out/fuzz-corpus/$1
  mkdir -p "$work"
  # New inputs go to the first directory only; the seeds are read from the second.
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work" "$root/tests/fuzz/corpus/${t#fuzz_}" >"$out/$t.fuzz.log" 2>&1
  echo $? >"$out/$t.fuzz.rc"
}

echo "==== fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

failed=()
total_runs=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/$t.fuzz.rc" 2>/dev/null || echo 1)
  runs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.fuzz.log" | grep -o '[0-9]*$' || true)
  corpus=$(find "$out/fuzz-corpus/$t" -type f | wc -l)
  total_runs=$((total_runs + ${runs:-0}))
  if [ "$rc" -ne 0 ] || ls "$artifacts/$t-"* >/dev/null 2>&1; then
    failed+=("$t")
    printf '%-14s FAILED (exit %s), log %s\n' "$t" "$rc" "$out/$t.fuzz.log"
    grep -a -E 'fuzz check failed|ERROR: |SUMMARY: ' "$out/$t.fuzz.log" -A1 | head -n 12
    ls "$artifacts/$t-"* 2>/dev/null
  else
    printf '%-14s %9s inputs run, %4s in the corpus\n' "$t" "${runs:-?}" "$corpus"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $total_runs inputs, no crash, leak or hang"
