# Sourced by format.sh and check-format.sh: which clang-format, and which files it covers.
# The version is fixed because another one may format the same code differently.
clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" >/dev/null 2>&1 || clang_format=clang-format
if ! "$clang_format" --version 2>/dev/null | grep -q 'version 14\.'; then
  echo "format: clang-format 14 is needed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# The C and C++ sources known to git (tracked or new, not ignored), or the files given,
# NUL-separated.
format_files() {
  if [ $# -gt 0 ]; then
    printf '%s\0' "$@"
  else
    git ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp'
  fi
}
