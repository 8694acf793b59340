#!/usr/bin/env bash
# Compares the names a built library exports with tests/exports.txt, both ways, and on Windows
# checks that the DLL imports nothing but Windows system DLLs.
# usage: check_exports.sh LIBRARY EXPECTED_LIST [objdump]
set -euo pipefail
lib=$1 expected=$2 objdump=${3:-}
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ -n "$objdump" ]; then
  dump=$("$objdump" -p "$lib")
  # Export table rows: "[ n] +base[ord] name" lines between "[Ordinal/Name Pointer] Table" and a blank line.
  have=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^$/{t=0} t{print $NF}' | sort -u)
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
  bad=$(printf '%s\n' "$imports" | grep -vE '^(kernel32|winmm|msvcrt|user32|advapi32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$' || true)
  if [ -n "$bad" ]; then echo "imports non-system DLLs:"; echo "$bad"; exit 1; fi
  echo "imports: $(echo $imports)"
else
  # Sanitizer builds add instrumentation symbols of their own; they are not part of the interface.
  have=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini)$|^__odr_asan' | sort -u)
fi
missing=$(comm -23 <(echo "$want") <(echo "$have"))
extra=$(comm -13 <(echo "$want") <(echo "$have"))
status=0
if [ -n "$missing" ]; then echo "not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not part of the interface:"; echo "$extra"; status=1; fi
[ $status -eq 0 ] && echo "exports match: $(echo "$want" | wc -l) names"
exit $status
