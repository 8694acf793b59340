#!/usr/bin/env bash
# Deep and long input: nesting beyond the limit is one diagnostic at the place, never a crash;
# a flat chain of operators of any length compiles; the output grows in proportion to nesting.
# usage: check_deep.sh KARVON_STC WORKDIR [LONGEST]
# LONGEST: the terms of the longest flat sum (50000).
set -uo pipefail
stc=$1 work=$2 longest=${3:-50000}
rm -rf "$work" && mkdir -p "$work"
failed=0
repeat() { local s=$1 n=$2; printf "%${n}s" "" | sed "s/ /$s/g"; }
program() { printf 'PROGRAM P VAR X : INT; B : BOOL; I : INT; END_VAR\n%s\nEND_PROGRAM\n' "$1"; }

# name, program text, the first diagnostic wanted ("" for a program that compiles)
check() {
  local name=$1 text=$2 want=$3
  printf '%s' "$text" >"$work/$name.st"
  (cd "$work" && "$stc" -o "out_$name" "$name.st") >/dev/null 2>"$work/$name.err"
  local rc=$? got
  got=$(head -n 1 "$work/$name.err")
  if [ -z "$want" ]; then
    [ $rc -eq 0 ] || { echo "$name: exit $rc, $got"; failed=$((failed + 1)); }
  elif [ $rc -ne 1 ] || [ "$got" != "$want" ]; then
    echo "$name (exit $rc):"; echo "  want: $want"; echo "  got:  $got"; failed=$((failed + 1))
  fi
}

deep="nested deeper than 1000 levels"
check parens "$(program "X := $(repeat '(' 10000)1$(repeat ')' 10000);")" "parens.st:2:1005: error: $deep"
check minus "$(program "X := $(repeat '- ' 10000)1;")" "minus.st:2:2004: error: $deep"
check not "$(program "B := $(repeat 'NOT ' 10000)TRUE;")" "not.st:2:4002: error: $deep"
check calls "$(program "X := $(repeat 'ABS(' 10000)1$(repeat ')' 10000);")" "calls.st:2:4002: error: $deep"
check ifs "$(program "$(repeat "IF B THEN\\n" 20000) X := 1;$(repeat 'END_IF;\n' 20000)")" \
  "ifs.st:1001:4: error: $deep"
sum="X := X$(repeat ' + X' 7000);"
check sum "$(program "$sum")" ""
check longest "$(program "X := X$(repeat ' + X' "$longest");")" ""

# 900 nested loops: the old output had each level's indentation on every line within it.
check fors "$(program "$(repeat "FOR I := 1 TO 2 DO\\n" 900) X := X + 1;$(repeat 'END_FOR;\n' 900)")" ""
size=$(stat -c %s "$work/out_fors/plc_app.cpp" 2>/dev/null || echo 0)
[ "$size" -gt 0 ] && [ "$size" -lt 2000000 ] || { echo "900 nested FOR loops: $size bytes of C++"; failed=$((failed + 1)); }

echo "deep input: $failed failed"
[ $failed -eq 0 ]
