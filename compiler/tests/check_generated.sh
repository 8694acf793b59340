#!/usr/bin/env bash
# The generated code reads as the ST did: a #line to the source before every statement, the
# enumerations' values by name, truth tests as plain as the ST's, no fault site for a constant
# divisor, and no line beyond 100 columns but the #line directives.
# usage: check_generated.sh KARVON_STC WORKDIR
set -uo pipefail
stc=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
cat >"$work/readable.st" <<'ST'
TYPE MODE : (IDLE, RUNNING); END_TYPE
PROGRAM P
  VAR A : INT; B : INT; C : BOOL; D : BOOL; M : MODE; Q : INT; R : INT; END_VAR
  IF A >= B OR C AND NOT D THEN
    M := RUNNING;
  ELSIF M = IDLE THEN
    Q := A / 4 + A MOD 3 + A / -1;
  END_IF;
  WHILE C XOR D DO
    C := FALSE;
  END_WHILE;
  R := A + B + A + B + A + B + A + B + A + B + A + B + A + B + A + B + A + B + A + B + A + B + A;
END_PROGRAM
ST
failed=0
fail() { echo "$1"; failed=$((failed + 1)); }
(cd "$work" && "$stc" -o out readable.st) || fail "readable.st does not compile"
src=$work/out/plc_app.cpp
want() { grep -qF -- "$1" "${2:-$src}" || fail "missing: $1"; }
want "#line 4 \"readable.st\""
want "#line 6 \"readable.st\""
want "#line 7 \"readable.st\""
want "if (p->st_A.value >= p->st_B.value || (p->st_C.value && !p->st_D.value)) {"
want "} else if (p->st_M.value == plc::st_MODE::st_IDLE) {"
want "IEC_STORE(p->st_M, plc::st_MODE::st_RUNNING);"
want "while ((p->st_C.value != 0) != (p->st_D.value != 0)) {"
want "enum : int32_t { st_IDLE, st_RUNNING };" "$work/out/plc_app.h"
grep -q "fault_sites" "$src" && fail "a fault site for a constant divisor"
long=$(grep -hv '^#' "$src" "$work/out/plc_app.h" | awk 'length > 100' | head -n 3)
[ -z "$long" ] || fail "lines beyond 100 columns: $long"
echo "generated code: $failed failed"
[ $failed -eq 0 ]
