#!/usr/bin/env bash
# The quick start: installs what the build and its run need, builds the library and the host
# program, then runs the host with its defaults: the PLC runs the default scenario for a few
# seconds and stops cleanly.
#   bash scripts/run.sh [--windows] [--demo] [HOST OPTIONS...]
# --windows builds the 32-bit Windows library and host instead and runs the host under Wine
# (in the prefix $WINEPREFIX, out/wineprefix by default, created when missing). --demo builds
# examples/demo.st into out/demo and runs that library with its scenario and the Python child.
# Every other argument goes to the host (try --help), which runs in the caller's directory.
# Each step is one line; the package manager's and the build's output go to log files under
# out/ (or $KARVON_OUT), named when a step fails.
set -euo pipefail

caller_dir=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
out=${KARVON_OUT:-$root/out}
jobs=${KARVON_JOBS:-$(nproc)}

say() { echo "run: $*"; }

# Runs a step with its output in LOG; on failure names the log and shows its end.
logged() { # what, log, command...
  local what=$1 log=$2; shift 2
  if ! "$@" >"$log" 2>&1; then
    say "$what failed; the whole output is in $log, its end:"
    tail -n 25 "$log" | sed 's/^/  | /'
    exit 1
  fi
}

# Configures a build tree (a new one without the tests and benchmarks, which the run does not
# need; one the test command made keeps its settings) and builds the library and the host.
build_host() { # build dir, cmake args...
  local build=$1; shift
  local name=${build##*/} args=(-S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@")
  if [ ! -f "$build/CMakeCache.txt" ]; then args+=(-DKARVON_TESTS=OFF -DKARVON_BENCH=OFF); fi
  say "building the library and the host in ${build#"$root"/}"
  logged "configuring" "$out/$name.configure.log" cmake "${args[@]}"
  logged "building" "$out/$name.build.log" cmake --build "$build" -j "$jobs" --target karvon karvon_host
}

build_demo() { # build-plc.sh options...
  say "building examples/demo.st into ${out#"$root"/}/demo"
  logged "building the demo" "$out/demo.build.log" \
    env KARVON_JOBS="$jobs" bash "$root/scripts/build-plc.sh" "$@" -o "$out/demo" "$root/examples/demo.st"
}

# Wine makes a prefix on first use anyway, but slowly and with dialogs' worth of messages in the
# middle of the program's output.
make_wine_prefix() {
  if [ -f "$WINEPREFIX/system.reg" ]; then return; fi
  say "creating the Wine prefix in ${WINEPREFIX#"$root"/}"
  mkdir -p "$WINEPREFIX"
  logged "creating the Wine prefix" "$out/wineprefix.log" wineboot -i
}

# The demo's library, its scenario unless the caller chose one, the Python child with the label
# it writes, and the counter the second run restores from the retain file.
demo_args() { # library suffix, host options...
  local lib=$out/demo/demo.$1; shift
  printf '%s\n' --library "$lib" --vars "$out/demo/demo.vars" --python \
    --watch STATION0.PRODUCED --watch STATION0.LABEL_TEXT
  case " $* " in
    *" --scenario "* | *" --no-scenario "*) ;;
    *) printf '%s\n' --scenario "$root/examples/demo.scenario" ;;
  esac
}

main() {
  local windows=0 demo=0 host_args=()
  for a in "$@"; do
    case $a in
      --windows) windows=1 ;;
      --demo) demo=1 ;;
      *) host_args+=("$a") ;;
    esac
  done
  mkdir -p "$out"
  local program args=()
  if [ $windows -eq 1 ]; then
    bash "$root/scripts/install-deps.sh" windows
    export WINEDEBUG=${WINEDEBUG:--all} WINEPREFIX=${WINEPREFIX:-$out/wineprefix}
    make_wine_prefix
    build_host "$out/windows-wine" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
    program=$out/windows-wine/bin/karvon_host.exe
    if [ $demo -eq 1 ]; then
      build_demo --windows
      mapfile -t args < <(demo_args dll "${host_args[@]}")
    fi
    say "running ${program#"$root"/} under Wine"
    cd "$caller_dir"
    exec wine "$program" "${args[@]}" "${host_args[@]}"
  fi
  bash "$root/scripts/install-deps.sh" run
  build_host "$out/native"
  program=$out/native/bin/karvon_host
  if [ $demo -eq 1 ]; then
    build_demo
    mapfile -t args < <(demo_args so "${host_args[@]}")
  fi
  say "running ${program#"$root"/}"
  cd "$caller_dir"
  exec "$program" "${args[@]}" "${host_args[@]}"
}

main "$@"
