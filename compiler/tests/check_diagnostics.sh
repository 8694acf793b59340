#!/usr/bin/env bash
# The command line's side of the diagnostics: karvon-stc on the first bad programs of the table
# (stc_tests runs every case in-process) prints the first diagnostic, writes nothing and exits
# with 1; the limit of errors; 2 for a bad command line.
# usage: check_diagnostics.sh KARVON_STC TABLE WORKDIR
# The table: a line "=== LINE:COL: error: message" opens each case, the program follows.
set -uo pipefail
stc=$1 table=$2 work=$3
rm -rf "$work" && mkdir -p "$work/cases"
awk -v dir="$work/cases" '
  /^=== / { n++; file = sprintf("%s/%03d.st", dir, n); print substr($0, 5) > (file ".expect"); next }
  n > 0 { print > file }
' "$table"
failed=0 count=0
for expect in $(ls "$work"/cases/*.st.expect | head -n 5); do
  src=${expect%.expect}
  count=$((count + 1))
  out="$work/out"
  rm -rf "$out"
  (cd "$(dirname "$src")" && "$stc" -o "$out" "$(basename "$src")") >/dev/null 2>"$work/stderr"
  rc=$?
  want="$(basename "$src"):$(cat "$expect")"
  got=$(head -n 1 "$work/stderr")
  if [ "$rc" -ne 1 ] || [ "$got" != "$want" ] || [ -e "$out" ]; then
    echo "case $(basename "$src") (exit $rc):"
    echo "  want: $want"
    echo "  got:  $got"
    [ -e "$out" ] && echo "  and it wrote $out"
    sed -n '1,3p' "$src" | sed 's/^/  | /'
    failed=$((failed + 1))
  fi
done
# Every error of a run is reported, up to a limit.
{
  echo "PROGRAM P VAR I : INT; END_VAR"
  for i in $(seq 1 60); do echo "  I := U$i;"; done
  echo "END_PROGRAM"
} >"$work/many.st"
printf 'PROGRAM P VAR I : INT; END_VAR\n  I := A;\n  I := TRUE;\nEND_PROGRAM\n' >"$work/two.st"
"$stc" -o "$work/out" "$work/two.st" 2>"$work/stderr"
n=$(grep -c ': error: ' "$work/stderr")
[ "$n" -eq 2 ] && grep -q '^2 errors$' "$work/stderr" || { echo "two errors: $n reported"; failed=$((failed + 1)); }
"$stc" -o "$work/out" "$work/many.st" 2>"$work/stderr"
n=$(grep -c ': error: ' "$work/stderr")
[ "$n" -eq 50 ] && grep -q 'too many errors' "$work/stderr" || { echo "sixty errors: $n reported"; failed=$((failed + 1)); }
# The command line.
"$stc" >/dev/null 2>&1; [ $? -eq 2 ] || { echo "no input files: exit status is not 2"; failed=$((failed + 1)); }
"$stc" --bogus x.st >/dev/null 2>&1; [ $? -eq 2 ] || { echo "unknown option: exit status is not 2"; failed=$((failed + 1)); }
"$stc" "$work/none.st" >/dev/null 2>&1; [ $? -eq 2 ] || { echo "missing file: exit status is not 2"; failed=$((failed + 1)); }
echo "$count bad programs, $failed failed"
[ $failed -eq 0 ]
