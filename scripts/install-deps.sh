#!/usr/bin/env bash
# Installs on a Debian machine what is missing for one of three jobs:
#   install-deps.sh run      the native library and host program and their run: the C++
#                            toolchain, CMake, Ninja and pkg-config, cpp-httplib, nlohmann-json,
#                            libmodbus, toml++ and libmosquitto with the web page's npm packages (uPlot is built into the program;
#                            node and npm from Debian unless a node with npm is there), python3 for
#                            the Python bridge.
#   install-deps.sh windows  that and the 32-bit Windows build under Wine: the i686 mingw-w64
#                            cross compilers, Wine with its 32-bit half (the i386 architecture),
#                            and httplib.h from Debian's cpp-httplib source package.
#   install-deps.sh [all]    that and the rest of the test command: clang (the second compiler,
#                            with the fuzzer and sanitizer runtimes) and clang-format, GoogleTest
#                            sources, Google Benchmark, gdb for the soak's stack dumps, valgrind
#                            and strace for the benchmarks that count instructions and system
#                            calls, Debian's Chromium for the page's browser tests, and openssl
#                            for the certificate of the workbench's HTTPS test.
# It says each step on one line; apt-get's, npm's and dpkg-source's own output goes to
# $KARVON_OUT/install-deps.log (out/ by default), which a failed step names. A package manager
# already at work is waited for, KARVON_APT_LOCK_WAIT seconds at most (300 by default).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${KARVON_OUT:-$root/out}
log=$out/install-deps.log
lock_wait=${KARVON_APT_LOCK_WAIT:-300}

# libssl-dev: httplib's HTTPS (--http-cert) in the native build. libmodbus and toml++: the host's
# I/O drivers and their configuration file; libmosquitto: its MQTT client.
run_packages=(build-essential cmake ninja-build pkg-config python3 libcpp-httplib-dev libssl-dev
              nlohmann-json3-dev libmodbus-dev libtomlplusplus-dev libmosquitto-dev)
windows_packages=(binutils-mingw-w64-i686 gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix
                  mingw-w64-i686-dev wine wine32 dpkg-dev)
# openssl: the certificate of the workbench's HTTPS test. mbpoll and pymodbus: the Modbus master
# and the remote device of the I/O tests; mosquitto, its clients and paho: the MQTT broker and
# the other side of the fleet tests.
test_packages=(clang clang-format libclang-rt-14-dev gdb googletest libgtest-dev
               libbenchmark-dev valgrind strace chromium openssl mbpoll python3-pymodbus
               mosquitto mosquitto-clients python3-paho-mqtt)

say() { echo "install-deps: $*"; }

# What the package manager's commands run through: nothing for root, sudo for anyone else.
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# Runs a step with its output appended to the log; on failure names the log and shows its end.
logged() { # what, command...
  local what=$1; shift
  echo "==== $what: $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    say "$what failed; the whole output is in $log, its end:"
    tail -n 15 "$log" | sed 's/^/  | /'
    return 1
  fi
}

# ---- a package manager at work -----------------------------------------------------------------
# apt-get and dpkg hold fcntl locks on these files while they work; where they are is apt's own
# configuration (so a test can point it into a directory of its own).
apt_lock_files() {
  local status lists archives
  eval "$(apt-config shell status Dir::State::status/f lists Dir::State::Lists/d \
          archives Dir::Cache::Archives/d)"
  printf '%s\n' "$(dirname "$status")/lock-frontend" "$(dirname "$status")/lock" \
                "${lists%/}/lock" "${archives%/}/lock"
}

# Who holds a lock on FILE ("pid 123, apt-get, holds FILE"), as the kernel lists it; fails when
# no one does.
lock_holder() { # file
  local file=$1 major minor inode id pid
  [ -e "$file" ] || return 1
  read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$file")
  id=$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")
  # A line of a waiter has "->" in its second field and is not a holder.
  pid=$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
  [ -n "$pid" ] || return 1
  echo "pid $pid, $(cat "/proc/$pid/comm" 2>/dev/null || echo gone), holds $file"
}

any_lock_holder() {
  local f
  while read -r f; do
    if lock_holder "$f"; then return 0; fi
  done < <(apt_lock_files)
  return 1
}

# apt-get update fails at once on a held lists lock, and apt-get install's own wait would speak
# only into the log: so the wait is this script's, with its own word and bound. apt's
# DPkg::Lock::Timeout then covers the moment between this check and apt's own lock.
wait_for_package_manager() {
  local holder start=$SECONDS waited=0
  while holder=$(any_lock_holder); do
    if [ $waited -eq 0 ]; then
      say "another package manager is at work ($holder); waiting up to $lock_wait s for it to finish"
    fi
    if [ $waited -ge "$lock_wait" ]; then
      say "the package manager is still at work after $lock_wait s ($holder)."
      say "Let it finish (or stop it) and run this again; KARVON_APT_LOCK_WAIT=SECONDS waits longer."
      return 1
    fi
    sleep 1
    waited=$((SECONDS - start))
  done
  if [ $waited -gt 0 ]; then say "the other package manager is done"; fi
}

apt_get() { # what, apt-get arguments...
  local what=$1; shift
  local vars=(DEBIAN_FRONTEND=noninteractive)
  # sudo would drop the caller's APT_CONFIG, and with it the configuration checked above.
  if [ -n "${APT_CONFIG:-}" ]; then vars+=("APT_CONFIG=$APT_CONFIG"); fi
  wait_for_package_manager
  logged "$what" "${as_root[@]}" env "${vars[@]}" apt-get -o "DPkg::Lock::Timeout=$lock_wait" "$@"
}

# ---- Debian packages -----------------------------------------------------------------------------
# Asked of the dpkg database apt itself uses, so that a test's apt configuration applies here too.
dpkg_admindir() {
  local status
  eval "$(apt-config shell status Dir::State::status/f)"
  dirname "$status"
}

missing_packages() { # packages...
  local admindir p
  admindir=$(dpkg_admindir)
  for p in "$@"; do
    dpkg-query --admindir="$admindir" -W -f='${Status}' "$p" 2>/dev/null \
      | grep -q "install ok installed" || echo "$p"
  done
}

install_packages() { # job, packages...
  local job=$1; shift
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    say "every Debian package for '$job' is installed"
    return
  fi
  say "installing ${missing[*]}"
  apt_get "updating the package lists" update -q
  apt_get "installing packages" install -y -q --no-install-recommends "${missing[@]}"
}

# Wine's 32-bit half comes from the i386 architecture.
add_i386() {
  if ! dpkg --admindir="$(dpkg_admindir)" --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture (for wine32)"
    wait_for_package_manager
    logged "adding the i386 architecture" "${as_root[@]}" dpkg --admindir="$(dpkg_admindir)" \
      --add-architecture i386
  fi
}

# ---- the web page's npm packages ------------------------------------------------------------
# As package-lock.json pins them; again only when the lock changed since the last install.
# Nothing is downloaded by them later (the browser tests use Debian's Chromium).
install_npm_packages() {
  local web=$root/host/web
  if cmp -s "$web/package-lock.json" "$web/node_modules/.karvon-installed-lock"; then return; fi
  say "installing the web page's npm packages (npm ci in host/web)"
  logged "npm ci" env -C "$web" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
  cp "$web/package-lock.json" "$web/node_modules/.karvon-installed-lock"
}

# ---- Debian's sources of libraries for the Windows build --------------------------------------
# Debian's binary packages are built for this machine's architecture, so the mingw build compiles
# the very same version from Debian's source package: fetched through deb-src twins of the
# machine's own apt sources in a directory of their own, so that /etc/apt stays as it is; each
# only when the unpacked version differs from the installed one.
apt_dir=''  # global: the exit trap removes it, also after a failed step
source_opts=()

# Reads the source lists once, on the first package that needs them.
prepare_source_lists() {
  if [ -n "$apt_dir" ]; then return; fi
  apt_dir=$(mktemp -d)
  trap 'rm -rf "$apt_dir"' EXIT
  # apt downloads as its own user where it can write (it warns when it cannot).
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$apt_dir"; fi
  mkdir -p "$apt_dir/lists/partial"
  logged "reading the machine's apt sources" bash "$root/scripts/deb-src-lists.sh" "$apt_dir"
  source_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
               -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
               -o "Dir::State::Lists=$apt_dir/lists"
               -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  # A twin of an archive that publishes no sources (a vendor's binary repository) fails its
  # index; what counts is whether Debian's source package is found next.
  echo "==== fetching the source lists" >>"$log"
  apt-get "${source_opts[@]}" update -q >>"$log" 2>&1 || echo "(some source lists failed)" >>"$log"
}

# Unpacks the source package SOURCE at the version of the installed binary package BINARY into
# out/third_party/SOURCE, with Debian's patches applied (the security fixes of the +debNuN
# versions as well); CHECK is a file the unpacked tree must have.
install_source_package() { # binary source check
  local binary=$1 source=$2 check=$3 version dir
  version=$(dpkg-query --admindir="$(dpkg_admindir)" -W -f='${Version}' "$binary")
  dir=$root/out/third_party/$source
  if [ "$(cat "$dir/.karvon-version" 2>/dev/null)" = "$version" ]; then return; fi
  say "unpacking $source $version sources into ${dir#"$root"/}"
  prepare_source_lists
  logged "fetching $source's sources" env -C "$apt_dir" \
    apt-get "${source_opts[@]}" source --download-only "$source=$version"
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  logged "unpacking $source's sources" dpkg-source --no-check -x "$apt_dir/${source}_"*.dsc "$dir"
  test -f "$dir/$check"
  echo "$version" >"$dir/.karvon-version"
}

# The libraries the Windows build compiles from Debian's sources: httplib.h (header-only) and
# libmosquitto (its lib/*.c, built by host/CMakeLists.txt), libmodbus (the host's Modbus TCP
# drivers).
install_windows_sources() {
  install_source_package libcpp-httplib-dev cpp-httplib httplib.h
  install_source_package libmosquitto-dev mosquitto lib/mosquitto.c
  install_source_package libmodbus-dev libmodbus src/modbus.h
}

main() {
  local job=${1:-all} packages=("${run_packages[@]}")
  case $job in
    run) ;;
    windows) packages+=("${windows_packages[@]}") ;;
    all) packages+=("${windows_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: install-deps.sh [run|windows|all]" >&2; exit 2 ;;
  esac
  if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
    echo "install-deps: KARVON_APT_LOCK_WAIT '$lock_wait': give whole seconds" >&2; exit 2
  fi
  # Debian's npm conflicts with the npm another build of node brings along.
  if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
  mkdir -p "$out"
  : >"$log"
  if [ "$job" != run ]; then add_i386; fi
  install_packages "$job" "${packages[@]}"
  install_npm_packages
  if [ "$job" != run ]; then install_windows_sources; fi
}

main "$@"
