#!/usr/bin/env python3
"""Reads a recording back and holds it against the run's own output.

check_record.py OUTPUT RECORDING

OUTPUT is the program's standard output in lines mode, RECORDING the .csv or .jsonl file it
wrote. Every buffer record must show, for each variable, the value the program last printed for
it at or before that tick; there must be one buffer record per buffer received and the missed
records must add up to the buffers missed, as the summary says.
"""
import csv
import json
import re
import sys


def printed_values(output):
    """name -> list of (tick, printed value), in order."""
    seen = {}
    for line in output.splitlines():
        m = re.match(r'^\[tick (\d+)\] ([A-Za-z_][A-Za-z0-9_.\[\]-]*) = (.*?)( \(forced\))?$', line)
        if m:
            seen.setdefault(m.group(2), []).append((int(m.group(1)), m.group(3)))
    return seen


def as_json(text):
    """A printed value in the form the JSON recording holds it: numbers as numbers (an integer
    beyond 2^53 as its text), every other value (BOOL, TIME, STRING, an enumeration, a
    non-finite REAL) as its IEC text."""
    try:
        n = int(text)
        return n if abs(n) <= 2 ** 53 else text
    except ValueError:
        pass
    if re.match(r'^-?[0-9][0-9.e+-]*$', text):
        return float(text)
    return text


def records(path):
    """(names, [(kind, tick, ticks, {name: value})])"""
    if path.endswith('.csv'):
        with open(path, newline='') as f:
            rows = list(csv.reader(f))
        names = [re.sub(r' \(.*\)$', '', h) for h in rows[0][4:]]
        out = []
        for r in rows[1:]:
            values = {n: v for n, v in zip(names, r[4:]) if v != ''}
            out.append((r[0], int(r[1]), int(r[2]), values))
        return names, out
    with open(path) as f:
        lines = [json.loads(l) for l in f]
    names = [v['name'] for v in lines[0]['variables']]
    out = []
    for r in lines[1:]:
        values = {n: v for n, v in r.get('values', {}).items() if v is not None}
        out.append((r['kind'], r['tick'], r.get('ticks', 1), values))
    return names, out


def main():
    output_path, record_path = sys.argv[1:3]
    with open(output_path, errors='replace') as f:
        output = f.read()
    seen = printed_values(output)
    names, rows = records(record_path)
    jsonl = record_path.endswith('.jsonl')
    m = re.search(r'buffers +(\d+) received, (\d+) missed', output)
    if not m:
        sys.exit('no summary of the buffers in the output')
    received, missed = int(m.group(1)), int(m.group(2))
    buffers = [r for r in rows if r[0] == 'buffer']
    if len(buffers) != received:
        sys.exit('%d buffer records, %d buffers received' % (len(buffers), received))
    lost = sum(r[2] for r in rows if r[0] == 'missed')
    if lost != missed:
        sys.exit('missed records add up to %d, %d missed' % (lost, missed))
    checked = 0
    for kind, tick, _, values in buffers:
        for name in names:
            history = [v for t, v in seen.get(name, []) if t <= tick]
            if not history:
                continue
            expected = as_json(history[-1]) if jsonl else history[-1]
            if expected is None:
                continue
            if values.get(name) != expected:
                sys.exit('tick %d: %s recorded as %r, printed as %r' % (tick, name, values.get(name), expected))
            checked += 1
    if checked == 0:
        sys.exit('nothing to compare')
    print('%d values of %d buffers agree' % (checked, len(buffers)))


main()
