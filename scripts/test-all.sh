#!/usr/bin/env bash
# Installs what is missing, builds the library six ways and runs every suite:
#   native, native with AddressSanitizer + UndefinedBehaviorSanitizer, native with
#   ThreadSanitizer, the 32-bit Windows build under Wine, the Release type a user builds, and
#   the native build with clang. Warnings are errors in all of them. The sources are checked
#   against .clang-format first.
# The native, AddressSanitizer and ThreadSanitizer suites include the start/stop soak (a few hundred
# rounds each). Then come the scripts' own tests (tests/scripts), the web workbench's page in
# headless Chromium against the native build, and every fuzz target for KARVON_FUZZ_SECONDS
# (default 30) from its seed corpus.
# Any failure fails the whole run. Build trees go to out/ (or $KARVON_OUT).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${KARVON_OUT:-$root/out}
jobs=${KARVON_JOBS:-$(nproc)}

bash scripts/install-deps.sh all || { echo "installing dependencies failed"; exit 1; }

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$out/wineprefix}

failed=()
summary=()

configure_and_build() { # name, cmake args...
  local name=$1; shift
  cmake -S "$root" -B "$out/$name" -G Ninja "$@" >"$out/$name.configure.log" 2>&1 \
    || { cat "$out/$name.configure.log"; return 1; }
  cmake --build "$out/$name" -j "$jobs" 2>&1 | tail -n 40
  return "${PIPESTATUS[0]}"
}

run_suite() { # name, launcher..., then cmake args after --
  local name=$1; shift
  local launcher=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do launcher+=("$1"); shift; done
  shift
  echo "==== $name: build"
  if ! configure_and_build "$name" "$@"; then
    failed+=("$name (build)"); summary+=("$name: build FAILED"); return
  fi
  echo "==== $name: test"
  local log="$out/$name.ctest.log"
  (cd "$out/$name" && "${launcher[@]}" ctest -j "$jobs" --timeout 900 --output-on-failure) 2>&1 | tee "$log" | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' 
  local rc=${PIPESTATUS[0]}
  summary+=("$name: $(grep -E 'tests passed' "$log" | tail -n 1)")
  [ "$rc" -eq 0 ] || failed+=("$name")
}

mkdir -p "$out"
# Sanitizer runtimes of this compiler do not cope with the full address-space randomisation
# of newer kernels; run those suites with it turned off.
norandom=(setarch "$(uname -m)" -R)

# House style first: it takes a second and a reformatted file is cheaper to see before a build.
echo "==== format"
if bash scripts/check-format.sh >"$out/format.log" 2>&1; then
  summary+=("format: every source as .clang-format has it")
else
  cat "$out/format.log" | head -n 60
  failed+=("format"); summary+=("format: FAILED (bash scripts/format.sh applies it)")
fi

# The tests are asked for explicitly: scripts/run.sh makes a tree it creates without them.
common=(-DKARVON_WERROR=ON -DKARVON_TESTS=ON)
run_suite native -- "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVON_BENCH=ON
run_suite asan-ubsan "${norandom[@]}" -- "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DKARVON_SANITIZE=address,undefined -DKARVON_BENCH=OFF
run_suite tsan "${norandom[@]}" -- "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVON_SANITIZE=thread -DKARVON_BENCH=OFF
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true   # create the prefix once, before tests start in parallel
run_suite windows-wine -- "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DKARVON_BENCH=OFF
# What a user gets from a plain Release configure (-O3 brings warnings of its own), and a
# second compiler over the same native code.
run_suite release -- "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DKARVON_BENCH=OFF
run_suite clang -- "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKARVON_BENCH=OFF

# The scripts as a user runs them (the quick start, natively and under Wine, against the trees
# built above; the installer's wait for a package manager in an apt configuration of its own).
echo "==== scripts"
scripts_log="$out/scripts.log"
KARVON_OUT="$out" KARVON_JOBS="$jobs" python3 "$root/tests/scripts/test_scripts.py" 2>&1 | tee "$scripts_log"
if [ "${PIPESTATUS[0]}" -eq 0 ]; then
  summary+=("$(tail -n 1 "$scripts_log")")
else
  failed+=("scripts"); summary+=("scripts: FAILED (see $scripts_log)")
fi

# The web workbench in a real browser: Debian's Chromium, headless, driven by playwright-core,
# against the native build's program, with the shipped application and with the demo library
# (whose page it leaves in browser-demo.png, to be looked at).
echo "==== browser"
browser_log="$out/browser.log"
if [ -x "$out/native/bin/karvon_host" ]; then
  timeout 600 node "$root/host/web/tests/browser.mjs" "$out/native/bin/karvon_host" \
    --demo "$out/native/bin/demo.so" --screenshot "$out/browser-demo.png" 2>&1 | tee "$browser_log"
  browser_rc=${PIPESTATUS[0]}
  # Who may use it: the token's cookie, framing, other sites, read-only.
  timeout 300 node "$root/host/web/tests/access.mjs" "$out/native/bin/karvon_host" 2>&1 | tee -a "$browser_log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || browser_rc=1
else
  echo "browser: the native build has no karvon_host" | tee "$browser_log"
  browser_rc=1
fi
if [ "$browser_rc" -eq 0 ]; then
  summary+=("$(grep -E '^browser: ' "$browser_log" | tail -n 1); $(grep -E '^access: ' "$browser_log" | tail -n 1)")
else
  failed+=("browser"); summary+=("browser: FAILED (see $browser_log)")
fi

echo "==== fuzz"
fuzz_log="$out/fuzz.log"
bash scripts/fuzz.sh "${KARVON_FUZZ_SECONDS:-30}" 2>&1 | tee "$fuzz_log"
if [ "${PIPESTATUS[0]}" -eq 0 ]; then
  summary+=("$(tail -n 1 "$fuzz_log")")
else
  failed+=("fuzz"); summary+=("fuzz: FAILED (see $fuzz_log)")
fi

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all ${#summary[@]} checks passed"
