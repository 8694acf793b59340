#!/usr/bin/env bash
# Builds a PLC library from Structured Text and prints the paths of the library and of its
# variables file.
#   bash scripts/build-plc.sh [--windows] [-o DIR] FILE.st...
# The library is named after the first file (demo.st gives demo.so, or demo.dll with
# --windows, the 32-bit Windows build); DIR defaults to out/plc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=0
dir=$root/out/plc
files=()
while [ $# -gt 0 ]; do
  case $1 in
    --windows) windows=1 ;;
    -o) [ $# -ge 2 ] || { echo "build-plc.sh: -o needs a directory" >&2; exit 2; }; dir=$2; shift ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build-plc.sh: unknown option '$1'" >&2; exit 2 ;;
    *) [ -f "$1" ] || { echo "build-plc.sh: cannot read '$1'" >&2; exit 2; }
       files+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")") ;;
  esac
  shift
done
[ ${#files[@]} -gt 0 ] || { echo "usage: build-plc.sh [--windows] [-o DIR] FILE.st..." >&2; exit 2; }
name=$(basename "${files[0]}" .st)
[[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || { echo "build-plc.sh: '$name' is not a library name" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
suffix=$([ $windows -eq 1 ] && echo windows || echo native)
build=$dir/.build-$name-$suffix
mkdir -p "$build/project"

# A project of its own around karvon_add_plc, so that any set of files builds on its own.
{
  echo "cmake_minimum_required(VERSION 3.20)"
  echo "project(karvon_plc LANGUAGES C CXX)"
  echo "set(CMAKE_CXX_STANDARD 20)"
  echo "set(CMAKE_CXX_STANDARD_REQUIRED ON)"
  echo "set(CMAKE_CXX_EXTENSIONS OFF)"
  echo "set(KARVON_WARNINGS -Wall -Wextra)"  # shown, never the user's build failing on them
  echo "if(NOT CMAKE_CROSSCOMPILING)"
  echo "  add_subdirectory(\"$root/compiler\" stc)"
  echo "endif()"
  echo "include(\"$root/cmake/karvon_add_plc.cmake\")"
  printf 'karvon_add_plc(%s SOURCES' "$name"
  for f in "${files[@]}"; do printf ' "%s"' "$f"; done
  echo ")"
  echo "set_target_properties($name PROPERTIES LIBRARY_OUTPUT_DIRECTORY \"$dir\" RUNTIME_OUTPUT_DIRECTORY \"$dir\")"
} >"$build/project/CMakeLists.txt"

args=(-S "$build/project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ $windows -eq 1 ] && args+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-i686.cmake")
cmake "${args[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
# The compiler's diagnostics are what a user needs to see when the build fails.
if ! cmake --build "$build" -j "${KARVON_JOBS:-4}" >"$build/build.log" 2>&1; then
  grep -vE '^\[[0-9]+/[0-9]+\]|^ninja: |^FAILED: |^cd .*karvon-stc' "$build/build.log" >&2 || true
  exit 1
fi
ext=$([ $windows -eq 1 ] && echo dll || echo so)
echo "$dir/$name.$ext"
echo "$dir/$name.vars"
