#!/usr/bin/env python3
"""Runs karvon_host on PLC libraries compiled from Structured Text (testdata/two_tasks.st and
testdata/conveyor.st), in a fresh working directory.

programs.py CASE WORKDIR BINDIR [EMULATOR] -- PROGRAM

BINDIR holds the libraries (.so or .dll) and their variables files.
  tasks     two tasks of 10 and 20 ms for 50 cycles with a scenario: the run ends after its
            cycles, the stop line and the summary give the same count, every step comes at
            or after its tick, and every buffer recorded shows the fast task run on every
            cycle and the slow one on every second, counted from the tick (so the tick counts
            cycles, never wrapping); the same for the library an older karvon-stc built,
            whose __tick wraps every second cycle, and whose wrap the host turns off
  identity  a variables file is held to its own library and a retain file to its own program:
            two rows' names swapped, or another program's file whose rows have the same types,
            are refused; the retain file stays in the state directory and is restored into the
            same program only
"""
import csv
import os
import re
import shutil
import subprocess
import sys

TIMEOUT_S = 300


def fail(why, output=''):
    sys.exit('%s\n--- output:\n%s' % (why, output))


class Runner:
    def __init__(self, workdir, bindir, command):
        self.workdir = workdir
        self.command = command
        ext = '.dll' if os.path.exists(os.path.join(bindir, 'two_tasks.dll')) else '.so'
        names = ('two_tasks', 'two_tasks_wrapping', 'conveyor')
        self.lib = {n: os.path.join(bindir, n + ext) for n in names}
        self.vars = {n: os.path.join(bindir, n + '.vars') for n in names}

    def run(self, args, expect_rc):
        p = subprocess.run(self.command + args, cwd=self.workdir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT_S)
        out = p.stdout.decode('utf-8', 'replace').replace('\r', '')
        if p.returncode != expect_rc:
            fail('%s: exit code %d, expected %d' % (' '.join(args), p.returncode, expect_rc), out)
        return out

    def program(self, name):
        return ['--library', self.lib[name], '--vars', self.vars[name], '--display', 'lines']


def tasks(r, data, name):
    # The duration only ends a run whose count never gets there, as a wrapping tick's did.
    out = r.run(r.program(name) + [
        '--cycles', '50', '--scenario', os.path.join(data, 'two_tasks.scenario'),
        '--record', 'run.csv', '--duration', '60'], 0)
    stop = r'stopping: (\d+) cycles have run'
    summary = r'cycles run +(\d+) \(then (\d+) while the PLC stopped'
    for pattern in (stop, summary, r'expectations +3 passed, 0 failed'):
        if not re.search(pattern, out):
            fail("no output matching '%s'" % pattern, out)
    stopped_at = int(re.search(stop, out).group(1))
    cycles, after = (int(g) for g in re.search(summary, out).groups())
    if stopped_at != cycles or cycles < 50 or after < 1:
        fail('stopped at %d cycles, summary: %d run, %d while stopping' % (stopped_at, cycles,
                                                                           after), out)
    # Wrapped ticks made this the difference of two small ticks modulo 2^32, or every period.
    lost = int(re.search(r'cycles lost +(\d+)', out).group(1))
    if lost > 1000:
        fail('%d cycles lost in a run of 50' % lost, out)
    wrap_off = 'wraps __tick every 2 cycles (greatest_tick_count__, from an older karvon-stc): ' \
        'the host sets it to 0'
    if (wrap_off in out) != (name == 'two_tasks_wrapping'):
        fail('the wrap of __tick %s' % ('not said' if name == 'two_tasks_wrapping' else 'said'),
             out)
    steps = {2: 5, 3: 10, 4: 20, 5: 30, 6: 40, 7: 45}  # line: tick
    for line, tick in steps.items():
        m = re.search(r'^\[tick (\d+)\] line %d: ' % line, out, re.M)
        if not m or not tick <= int(m.group(1)) <= 50:
            fail('the step of line %d (at %d) did not come at its tick' % (line, tick), out)
    with open(os.path.join(r.workdir, 'run.csv'), newline='') as f:
        rows = list(csv.reader(f))
    names = [re.sub(r' \(.*\)$', '', h) for h in rows[0]]
    last = 0
    buffers = 0
    for row in rows[1:]:
        if row[0] != 'buffer':
            continue
        v = dict(zip(names, row))
        tick = int(v['tick'])
        if tick <= last:
            fail('tick %d after tick %d in the recording' % (tick, last), out)
        last = tick
        buffers += 1
        # Each task first runs on the tick of its ratio: the fast one on 1, the slow one on 2.
        if int(v['F0.RUNS']) != tick or int(v['S0.RUNS']) != tick // 2:
            fail('buffer of tick %d: F0.RUNS %s, S0.RUNS %s' % (tick, v['F0.RUNS'], v['S0.RUNS']),
                 out)
    if last < 50 or buffers < 10:
        fail('%d buffers recorded, the last of tick %d' % (buffers, last), out)


def first_value(out, name):
    m = re.search(r'^\[tick \d+\] %s = (\d+)$' % re.escape(name), out, re.M)
    if not m:
        fail('no value of %s' % name, out)
    return int(m.group(1))


def identity(r):
    # The two fast rows' names swapped: the same types, so only the seal tells.
    with open(r.vars['two_tasks']) as f:
        text = f.read()
    swapped = text.replace(' F0.RUNS ', ' @ ').replace(' F0.TOTAL ', ' F0.RUNS ').replace(
        ' @ ', ' F0.TOTAL ')
    if swapped == text:
        fail('two_tasks.vars has no rows F0.RUNS and F0.TOTAL', text)
    with open(os.path.join(r.workdir, 'swapped.vars'), 'w') as f:
        f.write(swapped)
    common = ['--library', r.lib['two_tasks'], '--no-scenario', '--cycles', '5']
    for vars_file in ('swapped.vars', r.vars['conveyor']):
        out = r.run(common + ['--vars', vars_file], 2)
        expected = r'the variables file [^\n]*%s does not belong to the library [^\n]*two_tasks' % (
            re.escape(os.path.basename(vars_file)))
        if not re.search(expected, out) or 'PLC started' in out:
            fail("no output matching '%s'" % expected, out)

    # Retain files: the default state directory is named after the library; the same program
    # restores its own, another with as many retained bytes does not.
    state = os.path.join(r.workdir, 'two_tasks.state')
    out = r.run(r.program('two_tasks') + ['--no-scenario', '--cycles', '20'], 0)
    if not os.path.exists(os.path.join(state, 'retain_buffer_file')) or \
            os.path.exists(os.path.join(r.workdir, 'retain_buffer_file')):
        fail('the retain file is not in %s alone' % state, out)
    # TOTAL counts every fast run; the first run ended after 20 of them and saved it.
    out = r.run(r.program('two_tasks') + ['--no-scenario', '--cycles', '5'], 0)
    if first_value(out, 'F0.TOTAL') <= 20 or 'RETAIN memory invalid' in out:
        fail('F0.TOTAL was not restored', out)
    out = r.run(r.program('conveyor') + ['--no-scenario', '--cycles', '5', '--state-dir', state], 0)
    if first_value(out, 'C0.PARCELS') != 0 or 'RETAIN memory invalid - defaults used' not in out:
        fail("another program's retain file was restored", out)


def main():
    sep = sys.argv.index('--')
    case, workdir, bindir = sys.argv[1:4]
    emulator = [a for a in sys.argv[4:sep] if a]
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'testdata')
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    r = Runner(workdir, bindir, emulator + sys.argv[sep + 1:])
    if case == 'tasks':
        for name in ('two_tasks', 'two_tasks_wrapping'):
            tasks(r, data, name)
    else:
        identity(r)


main()
