#!/usr/bin/env bash
# A program's identity is its layout: karvon-stc gives a variant of one program that changes
# only its logic the same id, and every change of the layout (a row's name, type or retained
# flag, a task's interval or priority, the task an instance runs on) a new one. Then the seal:
# karvon-stc --seal ends a variables file with the digest of the library and the file, and
# sealing again replaces it. Last, --id and --bare-names, which keep the shipped application's
# file as its hosts know it.
# usage: check_identity.sh KARVON_STC WORKDIR
set -uo pipefail
stc=$1 work=$2
rm -rf "$work" && mkdir -p "$work"

base='PROGRAM P
  VAR_INPUT IN : INT; END_VAR
  VAR RETAIN KEPT : UDINT; END_VAR
  VAR OUT : INT; END_VAR
  OUT := IN + 1;
END_PROGRAM
CONFIGURATION C
  RESOURCE RES0 ON PLC
    TASK T(INTERVAL := T#10ms, PRIORITY := 0);
    TASK U(INTERVAL := T#20ms, PRIORITY := 1);
    PROGRAM P0 WITH T : P;
    PROGRAM P1 WITH U : P;
  END_RESOURCE
END_CONFIGURATION'

failed=0
id_of() { # name, sed expression: the id of the variant, or why there is none
  mkdir -p "$work/$1"
  printf '%s\n' "$base" | sed "$2" >"$work/$1/p.st"
  "$stc" -o "$work/$1" "$work/$1/p.st" || { echo "no id: it does not compile"; return; }
  sed -n 's/^id //p' "$work/$1/plc_app.vars"
}

base_id=$(id_of base '')
if ! [[ $base_id =~ ^[0-9A-F]{32}$ ]]; then
  echo "FAIL: id '$base_id' is not 32 upper-case hex digits"
  failed=1
fi
# variant, sed expression, same or new
while IFS='|' read -r name expr want; do
  [ -n "$name" ] || continue
  id=$(id_of "$name" "$expr")
  if ! [[ $id =~ ^[0-9A-F]{32}$ ]] || { [ "$want" = same ] && [ "$id" != "$base_id" ]; } ||
     { [ "$want" = new ] && [ "$id" = "$base_id" ]; }; then
    echo "FAIL: $name: id $id against $base_id, expected $want"
    failed=1
  fi
done <<'EOF'
rebuilt|s/^$//|same
logic|s/OUT := IN + 1;/OUT := IN * 2; (* another rule *)/|same
renamed|s/OUT/RESULT/g|new
retyped|s/OUT : INT/OUT : DINT/|new
not retained|s/VAR RETAIN KEPT/VAR KEPT/|new
interval|s/T#20ms/T#30ms/|new
priority|s/PRIORITY := 1/PRIORITY := 2/|new
other tasks|s/P0 WITH T/P0 WITH V/;s/P1 WITH U/P1 WITH T/;s/P0 WITH V/P0 WITH U/|new
EOF

# The seal: FNV-1a over the library's bytes, then the file's up to the seal line.
printf 'not really a library\n' >"$work/lib"
printf 'id 00FF\n0 A 4 DINT\n' >"$work/v.vars"
"$stc" --seal "$work/lib" "$work/v.vars" && "$stc" --seal "$work/lib" "$work/v.vars"
if [ "$(cat "$work/v.vars")" != $'id 00FF\n0 A 4 DINT\nseal lib D74723047155FD54' ]; then
  echo "FAIL: the sealed file:"
  cat "$work/v.vars"
  failed=1
fi
# A second target's library sealed into the same file from the compiler's rows keeps the first
# one's seal while the rows are the same, and drops it once they changed.
printf 'not really a library
' >"$work/lib.dll"
printf 'id 00FF\n0 A 4 DINT\n' >"$work/fresh.vars"
"$stc" --seal "$work/lib.dll" "$work/v.vars" "$work/fresh.vars"
if [ "$(cat "$work/v.vars")" != $'id 00FF\n0 A 4 DINT\nseal lib D74723047155FD54\nseal lib.dll D74723047155FD54' ]; then
  echo "FAIL: sealed for a second library:"
  cat "$work/v.vars"
  failed=1
fi
printf 'id 00FF\n0 B 4 DINT\n' >"$work/fresh.vars"
"$stc" --seal "$work/lib.dll" "$work/v.vars" "$work/fresh.vars"
if [ "$(cat "$work/v.vars")" != $'id 00FF\n0 B 4 DINT\nseal lib.dll AC7C2567E781C355' ]; then
  echo "FAIL: resealed with other rows:"
  cat "$work/v.vars"
  failed=1
fi
"$stc" --seal "$work/none" "$work/v.vars" 2>/dev/null
[ $? -eq 2 ] || { echo "FAIL: sealing with a missing library is not exit 2"; failed=1; }

# --id writes the identity given, --bare-names the rows without their instance's name.
mkdir -p "$work/given"
printf '%s\n' "$base" | sed '/P1 WITH U/d;/TASK U/d' >"$work/given/p.st"
"$stc" -o "$work/given" --id 0123456789ABCDEF0123456789ABCDEF --bare-names "$work/given/p.st"
got=$(grep -v '^#' "$work/given/plc_app.vars")
if [ "$got" != $'id 0123456789ABCDEF0123456789ABCDEF\n0 IN 7 INT\n1 KEPT 8 UDINT\n2 OUT 7 INT' ]; then
  echo "FAIL: --id and --bare-names gave:"
  echo "$got"
  failed=1
fi
# Two instances of one program would give two rows of each name: refused, nothing written.
printf '%s\n' "$base" >"$work/given/two.st"
msg=$("$stc" -o "$work/two" --bare-names "$work/given/two.st" 2>&1)
rc=$?
if [ $rc -ne 1 ] || [ "$msg" != "karvon-stc: --bare-names: two variables would be named IN" ] ||
   [ -e "$work/two" ]; then
  echo "FAIL: --bare-names over two instances: exit $rc, '$msg'"
  failed=1
fi
# The process image names a located variable by its path: --bare-names cannot rename it.
sed 's/VAR OUT : INT;/VAR OUT AT %QW0 : INT;/' "$work/given/p.st" >"$work/given/located.st"
msg=$("$stc" -o "$work/located" --bare-names "$work/given/located.st" 2>&1)
rc=$?
if [ $rc -ne 1 ] || [[ $msg != "karvon-stc: --bare-names: the located variables keep"* ]] ||
   [ -e "$work/located" ]; then
  echo "FAIL: --bare-names over a located variable: exit $rc, '$msg'"
  failed=1
fi
for bad in 0123 0123456789abcdef0123456789ABCDEF 0123456789ABCDEF0123456789ABCDEG; do
  "$stc" -o "$work/bad" --id "$bad" "$work/given/p.st" 2>/dev/null
  rc=$?
  [ $rc -eq 2 ] && [ ! -e "$work/bad" ] || { echo "FAIL: --id $bad: exit $rc"; failed=1; }
done
[ $failed -eq 0 ] && echo "identities and seals as expected"
exit $failed
