#!/usr/bin/env python3
"""Runs karvon_host once and talks to it as a user at the terminal would.

interact.py WORKDIR EXPECT_RC SCRIPT [EMULATOR] -- PROGRAM ARGS...

SCRIPT holds one action a line, run in order ('#' lines are comments):
  wait REGEX     wait until the output (standard output and error) after the previous match
                 matches REGEX; fails after 120 s or when the program ends first
  seen REGEX     the same, anywhere in the run's output, for lines of different sources
                 (values, log messages) whose order is not fixed; the position stays
  send TEXT      write TEXT and a newline to the program's standard input
  signal NAME    send the signal (INT or TERM)
  final REGEX    after the program has ended, its whole output must match REGEX
  reject REGEX   after the program has ended, its whole output must not match REGEX
The program must end with EXPECT_RC. Every wait is on the program's own output: nothing sleeps.
Other drivers import run() to chain several runs in one working directory.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

TIMEOUT_S = 120


def run(workdir, script, command, expect_rc):
    """One run of COMMAND in WORKDIR (which must exist) driven by SCRIPT; exits on a failure."""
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

    checks = []
    position = 0
    with open(script) as f:
        actions = [l.rstrip('\n') for l in f if l.strip() and not l.lstrip().startswith('#')]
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
        elif verb == 'signal':
            proc.send_signal({'INT': signal.SIGINT, 'TERM': signal.SIGTERM}[arg])
        elif verb in ('final', 'reject'):
            checks.append((verb, arg))
        else:
            fail("unknown action '%s'" % action)
    try:
        rc = proc.wait(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        fail('the program did not end')
    with grown:
        grown.wait_for(lambda: None in output, timeout=TIMEOUT_S)
    if rc != int(expect_rc):
        fail('exit code %d, expected %s' % (rc, expect_rc))
    for verb, pattern in checks:
        found = re.search(pattern, text(), re.S | re.M) is not None
        if found != (verb == 'final'):
            fail("output %s '%s'" % ('does not match' if verb == 'final' else 'matches', pattern))


def main():
    sep = sys.argv.index('--')
    workdir, expect_rc, script = sys.argv[1:4]
    emulator = [a for a in sys.argv[4:sep] if a]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    run(workdir, script, emulator + sys.argv[sep + 1:], expect_rc)


if __name__ == '__main__':
    main()
