#!/usr/bin/env bash
# Checks that the C and C++ sources are formatted as .clang-format says; prints each file that
# is not, with the lines clang-format would change, and fails if there is one. With file
# arguments, only those files. scripts/format.sh applies the format.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/format-files.sh
bad=0
while IFS= read -r -d '' f; do
  if ! "$clang_format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    bad=$((bad + 1))
  fi
done < <(format_files "$@")
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad file(s) not formatted; scripts/format.sh formats them" >&2
  exit 1
fi
echo "check-format: every file is formatted"
