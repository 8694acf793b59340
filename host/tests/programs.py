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
  files     the retain files cannot be redirected: links planted as the main file and the backup
            (pointing at a valid retain file of the same program) are neither restored from nor
            written through, and the files written in their place are private; two programs run
            at once in two state directories keep theirs apart
  descriptors  the PLC retains while the web workbench runs under a limit of 64 open files and
            300 connections are opened to it: no save fails (POSIX only: the limit is the
            system's; skipped, 77, under Wine)
  full_disk the state directory on a small tmpfs that fills up while the PLC runs: the failed
            saves are said with the system's reason, counted in status and the summary, the
            run exits with 4, and the last complete save is restored by the next run (in a
            mount namespace of its own; exit 77, skipped, where none can be made or under Wine)
"""
import csv
import errno
import os
import re
import shutil
import socket
import stat
import subprocess
import sys

from running import Running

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


class Live(Running):
    """A run of the program that goes on until told to quit, its output collected as it comes."""

    def __init__(self, r, args, preexec_fn=None):
        super().__init__(r.command + args, r.workdir, TIMEOUT_S, preexec_fn)

    def wait_for(self, pattern):
        m = super().wait_for(pattern)
        if not m:
            self.kill()
            fail("no output matching '%s'" % pattern, self.text())
        return m

    def finish(self, expect_rc):
        rc = self.wait_end()
        if rc != expect_rc:
            fail('exit code %s, expected %d' % (rc, expect_rc), self.text())
        return self.text()


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def files(r, windows):
    # A valid retain file of two_tasks, from a run of its own.
    r.run(r.program('two_tasks') + ['--no-scenario', '--cycles', '20', '--state-dir', 'first.state'], 0)
    planted = read_bytes(os.path.join(r.workdir, 'first.state', 'retain_buffer_file'))
    os.makedirs(os.path.join(r.workdir, 'elsewhere'))
    state = os.path.join(r.workdir, 'planted.state')
    os.makedirs(state)
    victims = {}
    for name in ('retain_buffer_file', 'retain_buffer_file.bak'):
        victims[name] = os.path.join(r.workdir, 'elsewhere', name)
        with open(victims[name], 'wb') as f:
            f.write(planted)
        os.symlink(victims[name], os.path.join(state, name))
    out = r.run(r.program('two_tasks') + ['--no-scenario', '--cycles', '150', '--state-dir', state], 0)
    if 'RETAIN memory invalid - defaults used' not in out or first_value(out, 'F0.TOTAL') > 1:
        fail('a retain file behind a link was restored', out)
    for name, victim in victims.items():
        if read_bytes(victim) != planted:
            fail('the file behind the link %s was written' % name, out)
        path = os.path.join(state, name)
        if os.path.islink(path) or not os.path.isfile(path):
            fail('%s is not a regular file of its own after the run' % name, out)
        if not windows and stat.S_IMODE(os.stat(path).st_mode) != 0o600:
            fail('%s has mode %o' % (name, stat.S_IMODE(os.stat(path).st_mode)), out)

    # Two programs at once, each in a state directory of its own, and each restored from it.
    both = [Live(r, r.program(n) + ['--no-scenario', '--cycles', '30', '--state-dir', n + '.mine'])
            for n in ('two_tasks', 'conveyor')]
    for run in both:
        run.finish(0)
    for n in ('two_tasks', 'conveyor'):
        if not os.path.isfile(os.path.join(r.workdir, n + '.mine', 'retain_buffer_file')):
            fail('%s.mine has no retain file' % n)
    if os.path.exists(os.path.join(r.workdir, 'retain_buffer_file')):
        fail('a retain file was written outside the state directories')
    for n in ('two_tasks', 'conveyor'):
        out = r.run(r.program(n) + ['--no-scenario', '--cycles', '5', '--state-dir', n + '.mine'], 0)
        if 'RETAIN memory invalid' in out:
            fail('%s did not restore its own retain file' % n, out)
    if first_value(out, 'C0.PARCELS') != 0:
        fail('conveyor restored a value it never had', out)


def descriptors(r, emulator):
    if emulator:
        print('skipped: under Wine sockets take no descriptors from the files the library opens')
        sys.exit(77)
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    run = Live(r, r.program('two_tasks') + ['--no-scenario', '--http', '127.0.0.1:0'], limited)
    port = int(run.wait_for(r'web workbench at http://127\.0\.0\.1:(\d+)/').group(1))
    tick = int(run.wait_for(r'\[tick (\d+)\] F0\.RUNS').group(1))
    # Every connection is held open, those the server refused as well, while at least two saves
    # come due (one a second, at a 10 ms tick).
    held = []
    for _ in range(300):
        try:
            held.append(socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT_S))
        except OSError as e:
            fail('connecting: %s' % e, run.text())
    run.wait_for(r'\[tick %d\] F0\.RUNS' % (tick + 250))
    run.send('status')
    run.wait_for(r'status: [^\n]*state directory')
    for s in held:
        s.close()
    run.send('quit')
    out = run.finish(0)
    if 'Failed to' in out or re.search(r'retain saves [0-9]+ failed', out):
        fail('a retain save failed while the connections were open', out)


def full_disk(r, emulator):
    if emulator:
        # The Windows program's files are opened by the wineserver, which may run outside the
        # test's mount namespace and not see its tmpfs.
        print('skipped: under Wine')
        sys.exit(77)
    if os.environ.get('KARVON_MOUNT_NS') != '1':
        own = [] if os.geteuid() == 0 else ['-r']
        if subprocess.run(['unshare', '-m'] + own + ['true'], stderr=subprocess.DEVNULL).returncode != 0:
            print('skipped: no mount namespace can be made here')
            sys.exit(77)
        env = dict(os.environ, KARVON_MOUNT_NS='1')
        sys.exit(subprocess.run(['unshare', '-m'] + own + [sys.executable] + sys.argv, env=env).returncode)
    state = os.path.join(r.workdir, 'small')
    os.makedirs(state)
    if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', state]).returncode != 0:
        print('skipped: no tmpfs can be mounted here')
        sys.exit(77)
    try:
        run = Live(r, r.program('two_tasks') + ['--no-scenario', '--state-dir', state])
        run.wait_for(r'PLC started')
        run.wait_for(r'\[tick \d+\] F0\.TOTAL = [1-9]')
        # The first save has been made at the first cycle; now nothing more fits.
        with open(os.path.join(state, 'filler'), 'wb', buffering=0) as f:
            try:
                while True:
                    f.write(b'x' * 4096)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
        run.wait_for(r'warning: a retain save failed \(No space left on device; 1 so far\)')
        run.send('status')
        run.wait_for(r'status: .*retain saves [0-9]+ failed \(last: No space left on device\)')
        run.send('quit')
        out = run.finish(4)
        if not re.search(r'retain saves +[0-9]+ failed \(last: No space left on device\)', out):
            fail('the summary does not show the failed saves', out)
        # The last complete save is what the next run restores.
        os.remove(os.path.join(state, 'filler'))
        out = r.run(r.program('two_tasks') + ['--no-scenario', '--cycles', '5', '--state-dir', state], 0)
        if 'RETAIN memory invalid' in out or first_value(out, 'F0.TOTAL') <= 1:
            fail('the last complete save was not restored', out)
    finally:
        subprocess.run(['umount', '-l', state])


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
    elif case == 'files':
        files(r, bool(emulator))
    elif case == 'full_disk':
        full_disk(r, emulator)
    elif case == 'descriptors':
        descriptors(r, emulator)
    else:
        identity(r)


main()
