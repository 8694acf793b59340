#!/usr/bin/env python3
"""Checks the standard output of a run with --output json.

check_json.py OUTPUT

Every line is one JSON object with an "event" and a "text", the library's own print of its
retained size included (a library_output object of startPLC's); the expect events agree with the
summary, and each expect event's value is the one the value events last gave for the variable.
"""
import json
import sys


def main():
    with open(sys.argv[1], errors='replace') as f:
        lines = f.read().splitlines()
    events = []
    for line in lines:
        try:
            e = json.loads(line)
        except ValueError:
            sys.exit('not a JSON line: %r' % line)
        if 'event' not in e or 'text' not in e:
            sys.exit('no event or text: %r' % line)
        events.append(e)
    kinds = [e['event'] for e in events]
    for needed in ('start', 'library_output', 'started', 'value', 'step', 'expect', 'stopping',
                   'summary'):
        if needed not in kinds:
            sys.exit('no %s event' % needed)
    printed = [e for e in events if e['event'] == 'library_output']
    if kinds.index('library_output') > kinds.index('started') or \
            printed[0] != {'event': 'library_output', 'call': 'startPLC', 'text': 'Retain size 0 '}:
        sys.exit("the library's print is not startPLC's, before the start: %r" % printed)
    values = {}
    passed = 0
    for e in events:
        if e['event'] == 'value':
            values[e['name']] = e['value']
        elif e['event'] == 'expect':
            if e['ok'] != (e['actual'] == e['expected']) or values.get(e['name']) != e['actual']:
                sys.exit('expect event against the values shown: %r' % e)
            passed += e['ok']
    summary = events[kinds.index('summary')]
    if summary['expectations_passed'] != passed or summary['received'] < 1:
        sys.exit('summary %r, %d expectations passed' % (summary, passed))
    print('%d events, %d expectations passed' % (len(events), passed))


main()
