#!/usr/bin/env bash
# Formats the C and C++ sources in place with the tree's .clang-format. With file arguments,
# only those files.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/format-files.sh
format_files "$@" | xargs -0 -r "$clang_format" -i --style=file
