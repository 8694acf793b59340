#!/usr/bin/env bash
# The generated code reads as the ST did: a #line to the source before every statement, the
# enumerations' values by name, truth tests as plain as the ST's, no fault site for a constant
# divisor, no line beyond 100 columns but the #line directives, and the rows of nested data
# named by their paths.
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

# Every element and field of nested data is a row named by its path, a matrix's element by its
# indices in one bracket; a reference is an address of the run and has none.
cat >"$work/rows.st" <<'ST'
TYPE PART : STRUCT F : INT; V : ARRAY[1..2] OF BOOL; END_STRUCT; END_TYPE
FUNCTION_BLOCK B VAR_OUTPUT Q : BOOL; END_VAR END_FUNCTION_BLOCK
PROGRAM P
  VAR S : ARRAY[1..2] OF PART; M : ARRAY[1..2, 0..1] OF INT;
      N : ARRAY[1..2] OF ARRAY[1..2] OF BYTE; C : ARRAY[1..2] OF B; R : REF_TO INT;
      LAST : INT; END_VAR
END_PROGRAM
CONFIGURATION CONF
  RESOURCE RES ON PLC
    TASK T(INTERVAL := T#10ms, PRIORITY := 0);
    PROGRAM I WITH T : P;
  END_RESOURCE
END_CONFIGURATION
ST
(cd "$work" && "$stc" -o rows rows.st) || fail "rows.st does not compile"
rows=$(grep '^[0-9]' "$work/rows/plc_app.vars" | cut -d' ' -f2,4,5 | tr '\n' ' ')
want_rows="I.S[1].F INT I.S[1].V[1] BOOL I.S[1].V[2] BOOL I.S[2].F INT I.S[2].V[1] BOOL \
I.S[2].V[2] BOOL I.M[1,0] INT I.M[1,1] INT I.M[2,0] INT I.M[2,1] INT I.N[1][1] BYTE \
I.N[1][2] BYTE I.N[2][1] BYTE I.N[2][2] BYTE I.C[1].EN BOOL inner I.C[1].ENO BOOL inner \
I.C[1].Q BOOL I.C[2].EN BOOL inner I.C[2].ENO BOOL inner I.C[2].Q BOOL I.LAST INT "
[ "$rows" = "$want_rows" ] || fail "rows of nested data: $rows"
echo "generated code: $failed failed"
[ $failed -eq 0 ]
