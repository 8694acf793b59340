#!/usr/bin/env bash
# Installs everything the build and the test suites need on a fresh Debian machine: the
# native toolchain, clang (the second native compiler, with its fuzzer and sanitizer runtimes
# for the fuzz targets) and clang-format, GoogleTest sources, Google Benchmark, the i686
# mingw-w64 cross compilers and Wine with its 32-bit half (which needs the i386 architecture),
# gdb for the soak's stack dumps, and valgrind and strace for the benchmarks that count
# instructions and system calls per cycle.
set -euo pipefail

need_sudo() { if [ "$(id -u)" -ne 0 ]; then echo sudo; fi; }
SUDO=$(need_sudo)

packages=(build-essential clang clang-format libclang-rt-14-dev gdb cmake ninja-build
          googletest libgtest-dev libbenchmark-dev python3 binutils-mingw-w64-i686
          gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-i686-dev wine wine32
          valgrind strace)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  missing+=(wine32)
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
