#!/usr/bin/env bash
# Installs everything the build and the test suites need on a fresh Debian machine: the
# native toolchain, clang (the second native compiler, with its fuzzer and sanitizer runtimes
# for the fuzz targets) and clang-format, GoogleTest sources, Google Benchmark, the i686
# mingw-w64 cross compilers and Wine with its 32-bit half (which needs the i386 architecture),
# gdb for the soak's stack dumps, and valgrind and strace for the benchmarks that count
# instructions and system calls per cycle. For the host's web workbench: cpp-httplib (and, for
# the Windows build, its header-only source from Debian's source package) and nlohmann-json,
# the page's npm packages (uPlot, bundled into the program at build time, and playwright-core
# for the browser tests) and Debian's Chromium that those tests drive.
set -euo pipefail

need_sudo() { if [ "$(id -u)" -ne 0 ]; then echo sudo; fi; }
SUDO=$(need_sudo)

packages=(build-essential clang clang-format libclang-rt-14-dev gdb cmake ninja-build
          googletest libgtest-dev libbenchmark-dev python3 binutils-mingw-w64-i686
          gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-i686-dev wine wine32
          valgrind strace pkg-config dpkg-dev libcpp-httplib-dev nlohmann-json3-dev chromium)
# Node and npm from Debian unless a node with npm is already there (another build of node
# brings its own npm, which Debian's npm package would conflict with).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  missing+=(wine32)
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every Debian package is installed"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web workbench's npm packages, as package-lock.json pins them; again only when the lock
# changed since the last install. Nothing is downloaded by them later (the browser tests use
# Debian's Chromium).
web=$(cd "$(dirname "$0")/../host/web" && pwd)
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.karvon-installed-lock"; then
  echo "install-deps: npm ci in host/web"
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) || exit 1
  cp "$web/package-lock.json" "$web/node_modules/.karvon-installed-lock"
fi

# The Windows build's web workbench: Debian's binary cpp-httplib is a library for this machine's
# architecture, so the mingw build compiles the header-only httplib.h of the very same version,
# from Debian's source package. Fetched with a private deb-src list so the machine's apt sources
# stay as they are; only when the unpacked version differs from the installed package's.
root=$(cd "$(dirname "$0")/.." && pwd)
httplib_version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
httplib_dir="$root/out/third_party/cpp-httplib"
if [ "$(cat "$httplib_dir/.karvon-version" 2>/dev/null)" != "$httplib_version" ]; then
  echo "install-deps: cpp-httplib $httplib_version sources into $httplib_dir"
  apt_dir="$root/out/third_party/apt"
  rm -rf "$apt_dir" "$httplib_dir"
  mkdir -p "$apt_dir/lists/partial"
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s main\n' "$codename"
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security %s-security main\n' "$codename"
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s-updates main\n' "$codename"
  } > "$apt_dir/src.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/src.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt_dir/lists")
  apt-get "${apt_opts[@]}" update -q
  (cd "$apt_dir" && apt-get "${apt_opts[@]}" source --download-only "cpp-httplib=$httplib_version")
  # dpkg-source applies Debian's patches (the security fixes of the +debNuN versions) as well.
  dpkg-source --no-check -x "$apt_dir"/cpp-httplib_*.dsc "$httplib_dir"
  test -f "$httplib_dir/httplib.h"
  echo "$httplib_version" > "$httplib_dir/.karvon-version"
  rm -rf "$apt_dir"
fi
