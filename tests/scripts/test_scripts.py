#!/usr/bin/env python3
"""The project's own scripts as a user runs them: the quick start (native, and the Windows
build's demo under Wine), the installer's wait for a package manager at work, the deb-src
lists it takes from the machine's apt sources, and that no script names an archive's host.

python3 tests/scripts/test_scripts.py   (KARVON_OUT: the build trees, out/ by default)

The quick start cases run against the build trees the test command has built, so that they
build little; anywhere else they build what they need. Run as root (as CI does), since the
installer's cases drive apt-get, pointed by APT_CONFIG into a directory of their own: they
never touch the machine's package database or its locks.
"""
import fcntl
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = Path(os.environ.get('KARVON_OUT', ROOT / 'out')).resolve()
TIMEOUT_S = 900


def shown(path):
    """A path as the scripts print it: relative to the checkout when inside it."""
    try:
        return str(Path(path).relative_to(ROOT))
    except ValueError:
        return str(path)


class FakeApt:
    """An apt configuration whose package database, lists, caches and sources are all in a
    temporary directory: an empty dpkg status (nothing installed), no sources, and a dpkg that
    does nothing."""

    def __init__(self, tmp):
        self.dir = Path(tmp)
        for d in ('dpkg', 'lists/partial', 'cache/archives/partial', 'parts', 'log', 'state'):
            (self.dir / d).mkdir(parents=True)
        (self.dir / 'dpkg/status').write_text('')
        (self.dir / 'sources.list').write_text('')
        d = self.dir
        (d / 'apt.conf').write_text(
            f'Dir::State "{d}/state";\n'
            f'Dir::State::status "{d}/dpkg/status";\n'
            f'Dir::State::Lists "{d}/lists";\n'
            f'Dir::Cache "{d}/cache";\n'
            f'Dir::Cache::Archives "{d}/cache/archives";\n'
            f'Dir::Etc::SourceList "{d}/sources.list";\n'
            f'Dir::Etc::SourceParts "{d}/parts";\n'
            f'Dir::Log "{d}/log";\n'
            'Dir::Bin::dpkg "/bin/false";\n')

    def env(self, **extra):
        return dict(os.environ, APT_CONFIG=str(self.dir / 'apt.conf'),
                    KARVON_OUT=str(self.dir / 'out'), **extra)

    def hold(self, lock):
        """Holds LOCK (relative to the directory) as apt and dpkg do, with a POSIX record lock
        on the whole file; returns the descriptor, whose close releases it."""
        fd = os.open(self.dir / lock, os.O_RDWR | os.O_CREAT, 0o640)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        return fd


@unittest.skipUnless(os.geteuid() == 0, 'drives apt-get, which needs root')
class PackageManagerAtWork(unittest.TestCase):
    """install-deps.sh waits for another package manager's lock, bounded, and says so."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.apt = FakeApt(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_lock_held_throughout_ends_the_wait_with_what_to_do(self):
        # dpkg's frontend lock (an install or upgrade at work) and the lists lock (an update),
        # which apt-get update itself does not wait for.
        for lock in ('dpkg/lock-frontend', 'lists/lock'):
            with self.subTest(lock=lock):
                fd = self.apt.hold(lock)
                try:
                    r = subprocess.run(['bash', ROOT / 'scripts/install-deps.sh', 'run'],
                                       env=self.apt.env(KARVON_APT_LOCK_WAIT='1'),
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, timeout=TIMEOUT_S)
                finally:
                    os.close(fd)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                held = rf'pid {os.getpid()}, [^,]+, holds {re.escape(str(self.apt.dir / lock))}'
                self.assertRegex(r.stdout, 'install-deps: another package manager is at work '
                                 rf'\({held}\); waiting up to 1 s for it to finish\n')
                self.assertRegex(r.stdout, 'install-deps: the package manager is still at work '
                                 rf'after 1 s \({held}\)\.\n')
                self.assertIn('Let it finish (or stop it) and run this again; '
                              'KARVON_APT_LOCK_WAIT=SECONDS waits longer.', r.stdout)
                # Nothing was asked of apt-get meanwhile.
                self.assertNotIn('apt-get', (self.apt.dir / 'out/install-deps.log').read_text())

    def test_the_install_goes_on_once_the_lock_is_released(self):
        fd = self.apt.hold('dpkg/lock-frontend')
        proc = subprocess.Popen(['bash', ROOT / 'scripts/install-deps.sh', 'run'],
                                env=self.apt.env(KARVON_APT_LOCK_WAIT='600'),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] + [lines.put('')],
                         daemon=True).start()
        try:
            seen = ''
            while 'waiting up to 600 s' not in seen:
                line = lines.get(timeout=120)
                self.assertNotEqual(line, '', f'the script ended without waiting:\n{seen}')
                seen += line
        except BaseException:
            proc.kill()
            raise
        finally:
            os.close(fd)
        proc.wait(timeout=TIMEOUT_S)
        rest = ''.join(iter(lambda: lines.get(timeout=60), ''))
        proc.stdout.close()
        log = self.apt.dir / 'out/install-deps.log'
        # The fake sources have no packages, so the install itself fails, and says where to look.
        self.assertEqual(proc.returncode, 1, rest)
        self.assertRegex(rest, r'^install-deps: the other package manager is done\n'
                         'install-deps: installing packages failed; the whole output is in '
                         rf'{re.escape(str(log))}, its end:\n')
        self.assertIn('E: Unable to locate package build-essential', rest)
        self.assertIn('E: Unable to locate package build-essential', log.read_text())


class DebSrcLists(unittest.TestCase):
    """deb-src-lists.sh: deb-src twins of the machine's own apt sources, in both formats."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        (self.dir / 'parts').mkdir()
        (self.dir / 'apt.conf').write_text(f'Dir::Etc::SourceList "{self.dir}/sources.list";\n'
                                           f'Dir::Etc::SourceParts "{self.dir}/parts";\n')

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def lists(self):
        target = self.dir / 'target'
        r = subprocess.run(['bash', ROOT / 'scripts/deb-src-lists.sh', target],
                           env=dict(os.environ, APT_CONFIG=str(self.dir / 'apt.conf')),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return r, target

    def test_deb_entries_become_deb_src_with_everything_else_kept(self):
        self.write('sources.list',
                   '# the mirror this machine installs from\n'
                   'deb http://mirror.example/debian bookworm main contrib\n'
                   '  deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] '
                   'http://mirror.example/debian-security bookworm-security main\n'
                   'deb-src http://mirror.example/debian bookworm main\n'
                   '#deb http://old.example/debian bookworm main\n')
        self.write('parts/proxy.list',
                   'deb http://proxy.example:3142/debian bookworm-updates main\n')
        self.write('parts/notes.list.save', 'deb http://saved.example/debian bookworm main\n')
        self.write('parts/debian.sources',
                   'Types: deb\n'
                   '# a comment inside the stanza\n'
                   'URIs: http://mirror.example/debian\n'
                   'Suites: bookworm bookworm-updates\n'
                   'Components: main\n'
                   'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
                   '\n'
                   'types: deb deb-src\n'
                   'URIs: mirror+file:/etc/apt/mirrors.txt\n'
                   'Suites: bookworm\n'
                   'Components: main\n'
                   'Signed-By:\n'
                   ' -----BEGIN PGP PUBLIC KEY BLOCK-----\n'
                   ' .\n'
                   ' mDMEZxyz\n'
                   ' -----END PGP PUBLIC KEY BLOCK-----\n'
                   '\n'
                   '\n'
                   'Types: deb\n'
                   'URIs: http://mirror.example/switched-off\n'
                   'Suites: bookworm\n'
                   'Components: main\n'
                   'Enabled: no\n'
                   '\n'
                   'Types: deb-src\n'
                   'URIs: http://mirror.example/sources-only\n'
                   'Suites: bookworm\n'
                   'Components: main\n')
        self.write('parts/nodesource.sources.disabled',
                   'Types: deb\nURIs: http://other.example/\nSuites: x\nComponents: main\n')
        r, target = self.lists()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((target / 'sources.list').read_text(),
                         'deb-src http://mirror.example/debian bookworm main contrib\n'
                         'deb-src [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] '
                         'http://mirror.example/debian-security bookworm-security main\n'
                         'deb-src http://proxy.example:3142/debian bookworm-updates main\n')
        self.assertEqual(sorted(p.name for p in (target / 'sources.list.d').iterdir()),
                         ['debian.sources'])
        self.assertEqual((target / 'sources.list.d/debian.sources').read_text(),
                         'Types: deb-src\n'
                         'URIs: http://mirror.example/debian\n'
                         'Suites: bookworm bookworm-updates\n'
                         'Components: main\n'
                         'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
                         '\n'
                         'Types: deb-src\n'
                         'URIs: mirror+file:/etc/apt/mirrors.txt\n'
                         'Suites: bookworm\n'
                         'Components: main\n'
                         'Signed-By:\n'
                         ' -----BEGIN PGP PUBLIC KEY BLOCK-----\n'
                         ' .\n'
                         ' mDMEZxyz\n'
                         ' -----END PGP PUBLIC KEY BLOCK-----\n')

    def test_sources_without_a_deb_entry_are_an_error(self):
        self.write('sources.list',
                   '# nothing here\ndeb-src http://mirror.example/debian bookworm main\n')
        self.write('parts/off.sources', 'Types: deb\nURIs: http://mirror.example/off\n'
                   'Suites: bookworm\nComponents: main\nEnabled: no\n')
        r, _ = self.lists()
        self.assertEqual(r.returncode, 1)
        self.assertIn('deb-src-lists: no deb entry in ', r.stderr)


class ScriptsNameNoHost(unittest.TestCase):
    """The installers take every archive and registry from the machine's own configuration."""

    def test_no_address_in_the_scripts(self):
        found = []
        for path in sorted([*(ROOT / 'scripts').iterdir(), *(ROOT / '.ci').iterdir()]):
            for n, line in enumerate(path.read_text().splitlines(), 1):
                if re.search(r'[A-Za-z][A-Za-z0-9+.-]*://', line):
                    found.append(f'{shown(path)}:{n}: {line.strip()}')
        self.assertEqual(found, [])


def readme_commands(section):
    """The commands of a README section as written there: its indented lines, a trailing
    backslash joining a command to the next line."""
    text = (ROOT / 'README.md').read_text()
    start = text.index('\n## ' + section)
    end = text.find('\n## ', start + 1)
    commands, joined = [], ''
    for line in text[start:end if end >= 0 else len(text)].splitlines():
        if not line.startswith('    '):
            continue
        joined += line.strip()
        if joined.endswith('\\'):
            joined = joined[:-1]
        else:
            commands.append(joined)
            joined = ''
    return commands


class ReadmeCommands(unittest.TestCase):
    """The README's quick start and its own-program section, their commands run as written,
    from a fresh directory: the checkout's paths (scripts/, examples/) and its out/ (KARVON_OUT)
    are the only words put in front."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cwd = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def run_command(self, command):
        for word, path in (('scripts/', ROOT / 'scripts'), ('examples/', ROOT / 'examples'),
                           ('out/', OUT)):
            command = re.sub(r'(?<![\w/.-])' + re.escape(word), str(path) + '/', command)
        return subprocess.run(['bash', '-c', command], cwd=self.cwd,
                              env={**os.environ, 'KARVON_OUT': str(OUT)},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT_S)

    def test_the_quick_start_runs_the_default_scenario_to_its_end(self):
        # The test command itself is the other command of the section: this runs inside it.
        commands = [c for c in readme_commands('Quick start') if 'test-all.sh' not in c]
        self.assertEqual(commands, ['bash scripts/run.sh', 'bash scripts/run.sh --windows'])
        for command in commands:
            r = self.run_command(command)
            self.assertEqual(r.returncode, 0, command + '\n' + r.stdout + r.stderr)
            self.assertRegex(r.stdout, r'expectations +\d+ passed, 0 failed\n', command)

    def test_your_own_program_builds_and_runs_twice_with_the_counter_restored(self):
        commands = readme_commands('Your own PLC program')
        build, run = commands[0], commands[1]
        self.assertTrue(build.startswith('bash scripts/build-plc.sh'), build)
        self.assertTrue(run.startswith('out/native/bin/karvon_host'), run)
        r = self.run_command(build)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines(),
                         [str(OUT / 'demo/demo.so'), str(OUT / 'demo/demo.vars')])
        # "Run it twice: the second run starts with the production counter restored".
        for produced in (1, 2):
            r = self.run_command(run + ' --display lines')
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, rf'\] STATION0\.PRODUCED = {produced}\n')
            self.assertRegex(r.stdout, r'expectations +3 passed, 0 failed\n')
        self.assertTrue((self.cwd / 'demo.state' / 'retain_buffer_file').exists())


class QuickStart(unittest.TestCase):
    """scripts/run.sh: one line a step, the tools' output in logs, then the run."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cwd = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def run_sh(self, *args, **env):
        return subprocess.run(['bash', ROOT / 'scripts/run.sh', *args], cwd=self.cwd,
                              env={**os.environ, 'KARVON_OUT': str(OUT), **env},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT_S)

    def test_native_run_says_each_step_on_one_line(self):
        r = self.run_sh('--no-scenario', '--cycles', '3', '--display', 'lines')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        steps = r.stdout[:r.stdout.index('karvon_host: ')].splitlines()
        self.assertEqual(steps, [
            "install-deps: every Debian package for 'run' is installed",
            f'run: building the library and the host in {shown(OUT / "native")}',
            f'run: running {shown(OUT / "native/bin/karvon_host")}'])
        self.assertIn('karvon_host: stopping: 3 cycles have run', r.stdout)

    def test_a_failed_build_names_its_log(self):
        out = self.cwd / 'out'
        r = self.run_sh(KARVON_OUT=str(out), CXX='/bin/false')
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        log = out / 'native.configure.log'
        self.assertIn(f'run: configuring failed; the whole output is in {log}, its end:\n',
                      r.stdout)
        self.assertIn('/bin/false', log.read_text())
        self.assertNotIn('run: running', r.stdout)

    def test_windows_demo_under_wine_with_the_python_child(self):
        # The README's Windows command, in a fresh directory: no retain file, so the first
        # bottle, whose label the Python child writes.
        r = self.run_sh('--windows', '--demo', '--display', 'lines')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        program = shown(OUT / 'windows-wine/bin/karvon_host.exe')
        self.assertIn(f'run: running {program} under Wine\n', r.stdout)
        self.assertRegex(r.stdout,
                         r"\[tick \d+\] STATION0\.LABEL_TEXT = 'bottle 1 of the station'\n")
        self.assertRegex(r.stdout, r'expectations +3 passed, 0 failed\n')
        self.assertRegex(r.stdout, r'python scripts +1\n')
        self.assertTrue((self.cwd / 'demo.state' / 'retain_buffer_file').exists())


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=2).result
    # A failing subtest is reported once per case; the count is of tests.
    failed = len({getattr(t, 'test_case', t).id() for t, _ in result.failures + result.errors})
    skipped = len(result.skipped)
    print(f'scripts: {result.testsRun - failed - skipped} passed, {failed} failed'
          + (f', {skipped} skipped' if skipped else ''))
    sys.exit(1 if failed else 0)
