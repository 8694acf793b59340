#!/usr/bin/env python3
"""Writes a large Structured Text program: BLOCKS function blocks of about LINES lines each,
one program that runs them all, and a configuration. For the build that must scale: the test
suite builds one of 50,000 lines, bench/bench_st_build.sh times it.
usage: large_program.py OUT.st [BLOCKS [LINES]]"""
import sys


def block(k, lines):
    out = [f"FUNCTION_BLOCK STAGE_{k}",
           "  VAR_INPUT IN_A : INT; IN_B : REAL; GO : BOOL; END_VAR",
           "  VAR_OUTPUT OUT_A : DINT; OUT_R : REAL; DONE : BOOL; END_VAR",
           "  VAR",
           "    I : INT; J : INT; ACC : DINT; R : REAL; W : WORD; B : BOOL; MODE : INT;",
           "    TABLE : ARRAY[0..15] OF INT; DELAY : TON; EDGE : R_TRIG; TEXT : STRING[32];",
           "  END_VAR"]
    n = 0
    while len(out) < lines - 1:
        g = n % 6
        if g == 0:
            out += [f"  ACC := ACC + IN_A * {n % 7 + 1} - I;",
                    f"  R := R * 0.5 + IN_B / {n % 5 + 1}.0;"]
        elif g == 1:
            out += [f"  IF ACC > {n * 3} AND GO THEN",
                    f"    I := I + {n % 9 + 1};",
                    "  ELSIF ACC < 0 THEN",
                    "    I := 0;",
                    "  ELSE",
                    f"    J := J - {n % 4 + 1};",
                    "  END_IF;"]
        elif g == 2:
            out += ["  CASE MODE OF",
                    f"    0: MODE := 1; W := W OR 16#{n % 256:02X};",
                    f"    1: MODE := 2; W := SHL(W, {n % 3 + 1});",
                    "    2..5: MODE := 0;",
                    "  ELSE",
                    "    MODE := 0;",
                    "  END_CASE;"]
        elif g == 3:
            out += ["  FOR J := 0 TO 15 DO",
                    f"    TABLE[J] := TABLE[J] + J * {n % 11 + 1};",
                    "  END_FOR;"]
        elif g == 4:
            out += [f"  DELAY(IN := GO, PT := T#{n % 50 + 10}ms);",
                    "  EDGE(CLK := DELAY.Q);",
                    "  B := EDGE.Q XOR B;"]
        else:
            out += [f"  OUT_R := DINT_TO_REAL(REAL_TO_DINT(R)) + ABS(IN_B) * {n % 13 + 2}.0;",
                    f"  TEXT := CONCAT('stage {k} step ', INT_TO_STRING(I));"]
        n += 1
    out += ["  OUT_A := ACC + TABLE[IN_A MOD 16 + 0];", "  DONE := B;", "END_FUNCTION_BLOCK", ""]
    return out


def main():
    path = sys.argv[1]
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 490
    out = []
    for k in range(blocks):
        out += block(k, lines)
    out += ["PROGRAM MAIN", "  VAR CYCLE : INT; TOTAL : DINT; SUM_R : REAL; END_VAR", "  VAR"]
    out += [f"    S{k} : STAGE_{k};" for k in range(blocks)]
    out += ["  END_VAR", "  CYCLE := CYCLE + 1;"]
    for k in range(blocks):
        out += [f"  S{k}(IN_A := CYCLE, IN_B := SUM_R, GO := CYCLE MOD 2 = 0);",
                f"  TOTAL := TOTAL + S{k}.OUT_A;"]
    out += ["END_PROGRAM", "",
            "CONFIGURATION config",
            "  RESOURCE RES0 ON PLC",
            "    TASK MAIN_TASK(INTERVAL := T#100ms, PRIORITY := 0);",
            "    PROGRAM STAGES WITH MAIN_TASK : MAIN;",
            "  END_RESOURCE",
            "END_CONFIGURATION"]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


main()
