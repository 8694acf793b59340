#!/usr/bin/env python3
"""Runs karvon_host on a PLC library built from Structured Text, once per script, all in one
fresh working directory, so that a later run starts from the retain file an earlier one left.

host_demo.py WORKDIR SCRIPT... [EMULATOR] -- PROGRAM ARGS...

Each SCRIPT is one run of the program, one action a line ('#' lines are comments):
  wait REGEX     wait until the output after the previous match matches REGEX; fails after
                 120 s or when the program ends first
  seen REGEX     the same, anywhere in the run's output, for lines of different sources
                 (values, log messages) whose order is not fixed; the position stays
  reject REGEX   after the program has ended, none of the run's output may match REGEX
  send TEXT      write TEXT and a newline to the program's standard input
A run must end by itself (a 'send quit' at the end) with exit code 0. Nothing sleeps: every
wait is on the program's own output.
"""
import os
import re
import shutil
import subprocess
import sys
import threading

TIMEOUT_S = 120


def run(workdir, script, command):
    proc = subprocess.Popen(command, cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    output = []
    grown = threading.Condition()

    def reader():
        for chunk in iter(lambda: proc.stdout.read1(4096), b''):
            with grown:
                output.append(chunk.decode('utf-8', 'replace').replace('\r', ''))
                grown.notify_all()
        with grown:
            output.append(None)  # end of output
            grown.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def text():
        return ''.join(c for c in output if c is not None)

    def fail(why):
        proc.kill()
        proc.wait()
        with grown:
            shown = text()
        sys.exit('%s: %s\n--- output:\n%s' % (os.path.basename(script), why, shown))

    with open(script) as f:
        actions = [l.rstrip('\n') for l in f if l.strip() and not l.lstrip().startswith('#')]
    position = 0
    rejects = []
    for action in actions:
        verb, _, arg = action.partition(' ')
        if verb in ('wait', 'seen'):
            pattern = re.compile(arg, re.M)
            start = position if verb == 'wait' else 0
            with grown:
                ok = grown.wait_for(lambda: pattern.search(text(), start) or None in output,
                                    timeout=TIMEOUT_S)
                match = pattern.search(text(), start)
            if not match:
                fail("no output matching '%s' (%s)" % (arg, 'ended' if ok else 'timed out'))
            if verb == 'wait':
                position = match.end()
        elif verb == 'send':
            try:
                proc.stdin.write((arg + '\n').encode())
                proc.stdin.flush()
            except BrokenPipeError:
                fail("the program no longer reads its input at '%s'" % action)
        elif verb == 'reject':
            rejects.append(re.compile(arg, re.M))
        else:
            fail("unknown action '%s'" % action)
    try:
        rc = proc.wait(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        fail('the program did not end')
    if rc != 0:
        fail('exit code %d' % rc)
    with grown:
        grown.wait_for(lambda: None in output, timeout=TIMEOUT_S)
    for pattern in rejects:
        if pattern.search(text()):
            fail("output matches '%s'" % pattern.pattern)


def main():
    sep = sys.argv.index('--')
    workdir = sys.argv[1]
    scripts = [a for a in sys.argv[2:sep] if a.endswith('.txt')]
    emulator = [a for a in sys.argv[2:sep] if a and not a.endswith('.txt')]
    command = emulator + sys.argv[sep + 1:]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    for script in scripts:
        run(workdir, script, command)


main()
