#!/usr/bin/env python3
"""The MQTT publisher against a real broker: Debian's mosquitto, started here on a free loopback
port with a configuration of its own (a password file and an ACL), and mosquitto_sub and
mosquitto_pub as the plant's other side.

mqtt_broker.py CASE WORKDIR -- PROGRAM ARGS...

PROGRAM ARGS run the two_tasks library (F0.RUNS counts every cycle, S0.SEEN copies S0.IN).

  restart   a run that never reached the broker leaves its changes queued on disk; the next
            run sends them first, their numbers going on
  outage    the broker stopped in mid-run and started again: the subscriber (a persistent
            session) gets every change of F0.RUNS, in order and none lost, as the recording
            of the same run has them; the status counts the queue meanwhile
  rate      an interval and a deadband: a counter of every cycle sent far less often, its
            last value sent all the same; another only by steps of the deadband
  commands  set, force and release from the broker: run for the allowed variable and answered
            with the correlation id; refused (and nothing changed) outside the allow-list, for
            a bad value, a retained command, with commands off, and never run for a client
            with wrong credentials
  will      the host killed: its retained last will says offline
  fleet     twenty hosts at once, each with its own name: one subscriber sees all their births
            and values, and their goodbyes
  tls       mqtts:// with a CA, a client certificate and a key made here by openssl (the
            Windows build has no TLS for MQTT: refused with the reason)
  auth      an auth file others may read is refused; a wrong password is reported; the
            password never shows

Every wait is on the thing itself (a line of output, a message), with a timeout; nothing sleeps.
"""
import atexit
import getpass
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

from running import Running

TIMEOUT_S = 60
STARTED = []  # every process started here, ended when the script ends however it ends
PLC_PASSWORD = 'plc-Secret-7391'
SCADA_PASSWORD = 'scada-Secret-2208'


def fail(message):
    print('FAIL: ' + message)
    sys.exit(1)


def end_all():
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()


def complete_lines(text):
    """The lines of text that have their end: the last one may still be coming."""
    return text.split('\n')[:-1]


class Output(Running):
    """A process whose output is collected as it comes, looked at line by line."""

    def __init__(self, command, cwd, name, stdin=False):
        super().__init__(command, cwd, TIMEOUT_S, stdin=stdin)
        STARTED.append(self.proc)
        self.name = name

    @property
    def lines(self):
        return complete_lines(self.text())

    def wait_until(self, predicate, what):
        """Waits until predicate(lines) holds; fails naming `what` after the timeout."""
        if not super().wait_until(lambda text: predicate(complete_lines(text))):
            lines = self.lines
            print('\n'.join([l for l in lines if not l.startswith('[tick ')][-40:]))
            with open(self.name + '.out', 'w') as f:
                f.write('\n'.join(lines))
            fail('%s: never %s' % (self.name, what))

    def wait_for(self, pattern, count=1):
        rx = re.compile(pattern)
        self.wait_until(lambda lines: sum(1 for l in lines if rx.search(l)) >= count,
                        'printed /%s/ %d time(s)' % (pattern, count))

    def finish(self, expect_rc=0, quit=True):
        if self.proc.stdin and quit:
            try:
                self.send('quit')
            except BrokenPipeError:
                pass
        rc = self.wait_end()
        if rc is None:
            self.proc.kill()
            fail('%s did not end' % self.name)
        if expect_rc is not None and rc != expect_rc:
            print(self.text()[-4000:])
            fail('%s: exit code %d, expected %d' % (self.name, rc, expect_rc))
        return self.text()


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on a loopback port: users plc and scada from a password file, an ACL that lets
    plc publish its own topics and scada read them and send commands."""

    def __init__(self, workdir, tls=None, start=True):
        self.dir = os.path.join(workdir, 'broker')
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.tls = tls
        passwords = os.path.join(self.dir, 'passwords')
        if os.path.exists(passwords):
            os.remove(passwords)
        for user, password in (('plc', PLC_PASSWORD), ('scada', SCADA_PASSWORD)):
            subprocess.run(['mosquitto_passwd', '-b'] + (['-c'] if user == 'plc' else []) +
                           [passwords, user, password], check=True, capture_output=True)
        os.chmod(passwords, 0o600)
        acl = os.path.join(self.dir, 'acl')
        with open(acl, 'w') as f:
            f.write('user plc\ntopic readwrite karvon/#\n\n'
                    'user scada\ntopic read karvon/#\n'
                    'topic write karvon/+/set/#\ntopic write karvon/+/force/#\n'
                    'topic write karvon/+/release/#\n')
        os.chmod(acl, 0o600)
        self.conf = os.path.join(self.dir, 'mosquitto.conf')
        with open(self.conf, 'w') as f:
            f.write('listener %d 127.0.0.1\n' % self.port)
            if tls:
                f.write('cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n' % tls)
            f.write('allow_anonymous false\npassword_file %s\nacl_file %s\n' % (passwords, acl))
            f.write('persistence true\npersistence_location %s/\n' % self.dir)
            f.write('log_dest stderr\nlog_type all\nconnection_messages true\n')
            f.write('max_queued_messages 100000\n')
            f.write('user %s\n' % getpass.getuser())  # a broker started as root stays the caller
        self.proc = None
        self.held = None
        if start:
            self.start()
        else:
            self.hold_port()

    def hold_port(self):
        """Keeps the port while no broker listens on it: bound, not listening, so that a
        connection to it is refused and no other case running meanwhile picks it."""
        self.held = socket.socket()
        self.held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.held.bind(('127.0.0.1', self.port))

    def start(self):
        if self.held:
            self.held.close()
            self.held = None
        self.proc = Output(['mosquitto', '-c', self.conf], self.dir, 'mosquitto')
        self.proc.wait_for(r'mosquitto version .* running')

    def stop(self, hold=False):
        self.proc.proc.terminate()
        self.proc.proc.wait(TIMEOUT_S)
        if hold:
            self.hold_port()

    def url(self):
        return ('mqtts' if self.tls else 'mqtt') + '://127.0.0.1:%d' % self.port


def subscriber(broker, workdir, topics, client_id, extra=()):
    """mosquitto_sub as scada, a persistent session at QoS 1: one 'TOPIC PAYLOAD' line each."""
    command = ['mosquitto_sub', '-h', '127.0.0.1', '-p', str(broker.port), '-u', 'scada', '-P',
               SCADA_PASSWORD, '-q', '1', '-c', '-i', client_id, '-F', '%t %p'] + list(extra)
    for t in topics:
        command += ['-t', t]
    sub = Output(command, workdir, 'mosquitto_sub')
    broker.proc.wait_for(r'New client connected .* as %s ' % re.escape(client_id))
    return sub


def publish(broker, topic, payload, user='scada', password=SCADA_PASSWORD, extra=()):
    return subprocess.run(['mosquitto_pub', '-h', '127.0.0.1', '-p', str(broker.port), '-u', user,
                           '-P', password, '-q', '1', '-t', topic, '-m', payload] + list(extra),
                          capture_output=True, text=True, timeout=TIMEOUT_S)


def auth_file(workdir, password=PLC_PASSWORD, mode=0o600, name='plc.auth'):
    path = os.path.join(workdir, name)
    with open(path, 'w') as f:
        f.write('# the broker of the test\nusername = plc\npassword = %s\n' % password)
    os.chmod(path, mode)
    return path


def host(command, workdir, broker, name, *args, auth=None):
    return Output(command + ['--mqtt', broker.url(), '--mqtt-auth', auth or auth_file(workdir),
                             '--name', name, '--display', 'lines'] + list(args), workdir, name,
                  stdin=True)


def values(lines, plc, path):
    """The value messages of PLC's variable PATH, in arrival order, as (seq, payload)."""
    prefix = 'karvon/%s/value/%s ' % (plc, path)
    return [(p['seq'], p) for p in (json.loads(l[len(prefix):]) for l in lines if l.startswith(prefix))]


# ---- the cases -----------------------------------------------------------------------------------

def case_outage(workdir, command):
    broker = Broker(workdir)
    sub = subscriber(broker, workdir, ['karvon/+/value/#', 'karvon/+/state'], 'historian')
    record = os.path.join(workdir, 'run.jsonl')
    h = host(command, workdir, broker, 'line1', '--no-scenario', '--watch', 'F0.RUNS',
             '--record', record)
    h.wait_for(r'mqtt: connected to')
    sub.wait_until(lambda lines: len(values(lines, 'line1', 'F0/RUNS')) >= 30, 'got 30 values')
    broker.stop(hold=True)
    h.wait_for(r'mqtt: disconnected from')
    before = sum(1 for l in h.lines if 'F0.RUNS = ' in l)
    h.wait_for(r'F0\.RUNS = ', before + 100)
    h.send('status')
    h.wait_for(r'status: .*mqtt not connected, queue [1-9][0-9]* messages')
    broker.start()
    h.wait_for(r'mqtt: connected to', 2)
    got = len(values(sub.lines, 'line1', 'F0/RUNS'))
    sub.wait_until(lambda lines: len(values(lines, 'line1', 'F0/RUNS')) >= got + 150,
                   'got the queued values and more')
    out = h.finish(0)
    sub.wait_until(lambda lines: lines and lines[-1] == 'karvon/line1/state offline',
                   'saw the goodbye after the last value')
    broker.stop()
    sub.proc.kill()

    # The recording: every buffer's F0.RUNS; the changes are what was published.
    recorded = []
    with open(record) as f:
        for line in f:
            r = json.loads(line)
            if r.get('kind') == 'buffer' and 'F0.RUNS' in r['values']:
                v = r['values']['F0.RUNS']
                if not recorded or recorded[-1] != v:
                    recorded.append(v)
    received, seen = [], set()
    last_seq = 0
    for seq, payload in values(sub.lines, 'line1', 'F0/RUNS'):
        if seq in seen:
            continue  # a copy sent again after a lost acknowledgement
        seen.add(seq)
        if seq <= last_seq:
            fail('message %d came after %d' % (seq, last_seq))
        last_seq = seq
        received.append(payload['value'])
    if received != recorded:
        first = next((i for i, (a, b) in enumerate(zip(received, recorded)) if a != b),
                     min(len(received), len(recorded)))
        fail('%d changes received, %d recorded; first difference at %d: %s / %s' %
             (len(received), len(recorded), first, received[first:first + 3], recorded[first:first + 3]))
    if not re.search(r'mqtt +[0-9]+ sent, 0 left queued on disk \(0 bytes\)', out):
        fail('the summary does not show the queue emptied')
    if 'dropped' in out.split('summary:')[1]:
        fail('messages were dropped')
    print('outage: %d changes of F0.RUNS, the broker away for %d of them, all received in order'
          % (len(recorded), 100))


def case_restart(workdir, command):
    broker = Broker(workdir, start=False)
    args = ['--no-scenario', '--watch', 'F0.RUNS', '--cycles', '30']
    first = host(command, workdir, broker, 'line1', *args)
    first.wait_for(r'mqtt: cannot connect to mqtt://127.0.0.1:%d' % broker.port)
    out = first.finish(0, quit=False)
    queued = re.search(r'mqtt +0 sent, ([0-9]+) left queued on disk', out)
    if not queued or int(queued.group(1)) < 30:  # and the log's message of the retain file
        fail('the first run did not leave its 30 changes queued: ' + out[-600:])
    broker.start()
    sub = subscriber(broker, workdir, ['karvon/+/value/#'], 'historian')
    second = host(command, workdir, broker, 'line1', *args)
    sub.wait_until(lambda lines: len(values(lines, 'line1', 'F0/RUNS')) >= 60, 'got both runs')
    second.finish(0, quit=False)
    got = values(sub.lines, 'line1', 'F0/RUNS')
    runs = [p['value'] for seq, p in sorted(dict(got).items())]
    if [seq for seq, _ in got] != sorted(seq for seq, _ in got) or runs != list(range(1, 31)) * 2:
        fail('received %s' % [(seq, p['value']) for seq, p in got])
    broker.stop()
    print('restart: what a run queued while the broker was away went out at the next run, first')


def case_rate(workdir, command):
    broker = Broker(workdir)
    sub = subscriber(broker, workdir, ['karvon/+/value/#', 'karvon/+/state'], 'trend')
    h = host(command, workdir, broker, 'line1', '--no-scenario', '--watch', 'F0.RUNS,S0.RUNS',
             '--cycles', '100', '--mqtt-interval', 'F0.RUNS=200', '--mqtt-deadband', 'S0.RUNS=10')
    out = h.finish(0, quit=False)
    sub.wait_for(r'^karvon/line1/state offline$')
    fast = [p['value'] for _, p in values(sub.lines, 'line1', 'F0/RUNS')]
    slow = [p['value'] for _, p in values(sub.lines, 'line1', 'S0/RUNS')]
    shown = [int(v) for v in re.findall(r'\] F0\.RUNS = ([0-9]+)', out)]
    # A change every cycle, one message in 200 ms at most: far fewer than the changes, and the
    # last value is not lost to the interval (it waits, and the stop sends it).
    if not fast or len(fast) >= len(shown) // 2 or fast[-1] != shown[-1]:
        fail('F0.RUNS sent as %s, changed %d times to %s' % (fast, len(shown), shown[-1:]))
    if any(b - a < 10 for a, b in zip(slow, slow[1:])) or len(slow) < 2:
        fail('S0.RUNS sent within its deadband: %s' % slow)
    broker.stop()
    print('rate: %d changes of F0.RUNS sent as %d messages, the last among them; S0.RUNS by 10s'
          % (len(shown), len(fast)))


def case_commands(workdir, command):
    broker = Broker(workdir)
    sub = subscriber(broker, workdir, ['karvon/+/reply', 'karvon/line1/value/S0/SEEN'], 'scada-1')
    # A retained command is refused when the host subscribes: it would run at every connection.
    r = publish(broker, 'karvon/line1/set/S0/IN', json.dumps({'id': 'c0', 'value': 1}), extra=['-r'])
    if r.returncode != 0:
        fail('mosquitto_pub: ' + r.stderr)
    h = host(command, workdir, broker, 'line1', '--no-scenario', '--watch', 'S0.IN,S0.SEEN,F0.RUNS',
             '--mqtt-commands', 'S0.IN', '--state-dir', 'line1.state')
    off = host(command, workdir, broker, 'line2', '--no-scenario', '--watch', 'S0.IN',
               '--state-dir', 'line2.state')
    h.wait_for(r'mqtt: connected to')
    off.wait_for(r'mqtt: connected to')
    sub.wait_until(lambda lines: values(lines, 'line1', 'S0/SEEN'), 'saw S0.SEEN')
    sub.wait_for(r'^karvon/line1/reply \{"id":"c0",.*"ok":false,.*retained')

    # (topic, payload, extra mosquitto_pub options, reply's ok, a word of the reply's text)
    table = [
        ('karvon/line1/set/S0/IN', {'id': 'c1', 'value': 42}, [], True, 'set S0.IN = 42'),
        ('karvon/line1/set/F0/RUNS', {'id': 'c2', 'value': 5}, [], False, 'not among'),
        ('karvon/line1/force/S0/IN', {'id': 'c3', 'value': '70000'}, [], False,
         "bad value '70000' for S0.IN (INT)"),
        ('karvon/line1/release/S0/IN', {'id': 'c4'}, [], False, 'S0.IN is not forced'),
        ('karvon/line1/force/S0/IN', {'id': 'c5', 'value': 'INT#-7'}, [], True, 'force S0.IN = -7'),
        ('karvon/line1/set/S0/../IN', {'id': 'c6', 'value': 1}, [], False, 'names no variable'),
        ('karvon/line1/set/S0/IN', {'id': 'c8', 'value': 1, 'extra': 2}, [], False, 'unknown member'),
        ('karvon/line2/set/S0/IN', {'id': 'c9', 'value': 1}, [], False, 'commands are off'),
        ('karvon/line1/release/S0/IN', {'id': 'c10'}, [], True, 'release S0.IN'),
    ]
    replies = 1
    for topic, payload, extra, ok, text in table:
        if payload['id'] == 'c6':
            # A client with a wrong password first: refused by the broker, nothing runs.
            r = publish(broker, 'karvon/line1/set/S0/IN', json.dumps({'id': 'bad', 'value': 99}),
                        password='wrong')
            if r.returncode == 0:
                fail('the broker took a wrong password')
        r = publish(broker, topic, json.dumps(payload), extra=extra)
        if r.returncode != 0:
            fail('mosquitto_pub %s: %s' % (topic, r.stderr))
        replies += 1
        sub.wait_until(lambda lines: sum(1 for l in lines if l.startswith('karvon/')
                                         and '/reply ' in l) >= replies, 'got reply %s' % payload['id'])
        line = [l for l in sub.lines if '/reply ' in l][-1]
        reply = json.loads(line.split(' ', 1)[1])
        if reply['id'] != payload['id'] or reply['ok'] != ok or text not in reply['text']:
            fail('%s %s: reply %s' % (topic, payload, reply))
    # The force of c5 was seen, and the set of c1 before it; no command ran beside the table's.
    seen = [p['value'] for _, p in values(sub.lines, 'line1', 'S0/SEEN')]
    if 42 not in seen or -7 not in seen or 99 in seen or 1 in seen:
        fail('S0.SEEN went through %s' % seen)
    off_out = off.finish(0)
    out = h.finish(0)
    if 'refused: S0.IN is not forced' not in out or 'refused: commands are off' not in off_out:
        fail('the refusals were not logged')
    broker.stop()
    sub.proc.kill()
    print('commands: %d commands from the broker, each answered as the table expects' % len(table))


def case_will(workdir, command):
    # The signal must reach the program itself, not the script that runs it under Wine.
    if command[0].endswith('wine-run.sh'):
        command = [os.environ.get('KARVON_WINE', 'wine')] + command[1:]
    broker = Broker(workdir)
    sub = subscriber(broker, workdir, ['karvon/+/state'], 'watcher')
    h = host(command, workdir, broker, 'line1', '--no-scenario')
    sub.wait_for(r'^karvon/line1/state online$')
    h.wait_for(r'mqtt: connected to')
    os.kill(h.proc.pid, signal.SIGKILL)
    h.proc.wait(TIMEOUT_S)
    sub.wait_for(r'^karvon/line1/state offline$')
    # Retained: a client that comes later is told as well.
    r = subprocess.run(['mosquitto_sub', '-h', '127.0.0.1', '-p', str(broker.port), '-u', 'scada',
                        '-P', SCADA_PASSWORD, '-t', 'karvon/line1/state', '-C', '1', '-W', '30'],
                       capture_output=True, text=True, timeout=TIMEOUT_S)
    if r.stdout.strip() != 'offline':
        fail('the retained state is %r' % r.stdout)
    broker.stop()
    sub.proc.kill()
    print('will: killed, the host was said offline, and stays so for a later client')


def case_fleet(workdir, command):
    # The shipped program, which retains nothing: twenty programs saving retain files at once
    # is not what this case is about.
    for option in ('--library', '--vars'):
        i = command.index(option)
        command = command[:i] + command[i + 2:]
    broker = Broker(workdir)
    sub = subscriber(broker, workdir, ['karvon/+/state', 'karvon/+/value/ONES_WORD'], 'fleet-view')
    names = ['plc%02d' % i for i in range(1, 21)]
    auth = auth_file(workdir)
    hosts = []
    for n in names:
        d = os.path.join(workdir, n)
        os.makedirs(d, exist_ok=True)
        hosts.append(host(command, d, broker, n, '--no-scenario', '--tick-ms', '20', auth=auth))
    for n, h in zip(names, hosts):
        h.wait_for(r'mqtt: connected to')
        sub.wait_for(r'^karvon/%s/state online$' % n)
        sub.wait_until(lambda lines, n=n: values(lines, n, 'ONES_WORD'), 'a value of ' + n)
    for h in hosts:
        h.finish(0)
    for n in names:
        sub.wait_for(r'^karvon/%s/state offline$' % n)
    broker.stop()
    sub.proc.kill()
    print('fleet: %d hosts on one broker, each seen born, publishing and gone' % len(names))


def case_tls(workdir, command):
    if command[0].endswith('wine') or any(c.endswith('.exe') for c in command):
        broker = Broker(workdir)
        h = Output(command + ['--mqtt', 'mqtts://127.0.0.1:%d' % broker.port, '--mqtt-ca', 'ca.pem',
                              '--no-scenario', '--cycles', '5'], workdir, 'host')
        out = h.finish(2)
        if 'mqtts:// is not available' not in out or 'PLC started' in out:
            fail('the Windows build did not refuse mqtts:// before the start')
        broker.stop()
        print('tls: the Windows build says it has no TLS for MQTT')
        return
    if not shutil.which('openssl'):
        print('tls: no openssl here; not checked')
        return
    pki = os.path.join(workdir, 'pki')
    os.makedirs(pki, exist_ok=True)
    p = lambda name: os.path.join(pki, name)

    def openssl(*args):
        subprocess.run(['openssl'] + list(args), check=True, capture_output=True)
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('ca.key'), '-out', p('ca.pem'),
            '-days', '2', '-subj', '/CN=karvon test CA')
    for who, ext in (('server', 'subjectAltName=IP:127.0.0.1'), ('client', 'extendedKeyUsage=clientAuth')):
        openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', p(who + '.key'), '-out', p(who + '.csr'),
                '-subj', '/CN=' + who)
        with open(p(who + '.ext'), 'w') as f:
            f.write(ext + '\n')
        openssl('x509', '-req', '-in', p(who + '.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
                '-CAcreateserial', '-out', p(who + '.pem'), '-days', '2', '-extfile', p(who + '.ext'))
    broker = Broker(workdir, tls=(p('ca.pem'), p('server.pem'), p('server.key')))
    sub = subprocess.Popen(['mosquitto_sub', '-h', '127.0.0.1', '-p', str(broker.port), '-u', 'scada',
                            '-P', SCADA_PASSWORD, '--cafile', p('ca.pem'), '--cert', p('client.pem'),
                            '--key', p('client.key'), '-t', 'karvon/tls1/state', '-C', '1', '-F', '%p'],
                           stdout=subprocess.PIPE, text=True)
    STARTED.append(sub)
    broker.proc.wait_for(r'New client connected')
    h = host(command, workdir, broker, 'tls1', '--no-scenario', '--mqtt-ca', p('ca.pem'),
             '--mqtt-cert', p('client.pem'), '--mqtt-key', p('client.key'))
    h.wait_for(r'mqtt: connected to mqtts://')
    if sub.communicate(timeout=TIMEOUT_S)[0].strip() != 'online':
        fail('no birth over TLS')
    h.finish(0)
    # A broker whose certificate another CA signed is not talked to.
    other = host(command, workdir, broker, 'tls2', '--no-scenario', '--state-dir', 'tls2.state',
                 '--mqtt-ca', p('client.pem'),
                 '--mqtt-cert', p('client.pem'), '--mqtt-key', p('client.key'))
    other.wait_for(r'mqtt: .*mqtts://127.0.0.1:[0-9]+.*: .*TLS')
    out = other.finish(0)
    if 'mqtt: connected' in out:
        fail('connected to a broker the CA does not vouch for')
    broker.stop()
    print('tls: over mqtts:// with a client certificate; a broker of another CA refused')


def case_auth(workdir, command):
    broker = Broker(workdir)
    # The Windows build does not read a file's permissions (its access lists are not looked at).
    if not any(c.endswith('.exe') for c in command):
        readable = auth_file(workdir, mode=0o644, name='readable.auth')
        h = Output(command + ['--mqtt', broker.url(), '--mqtt-auth', readable, '--no-scenario',
                              '--cycles', '5'], workdir, 'host')
        out = h.finish(2)
        if 'chmod 600' not in out or 'PLC started' in out or PLC_PASSWORD in out:
            fail('an auth file others may read was not refused before the start: ' + out)
    wrong = auth_file(workdir, password='not-the-Password-5517', name='wrong.auth')
    h = host(command, workdir, broker, 'line1', '--no-scenario', auth=wrong)
    h.wait_for(r'refused the connection: .*not authori[sz]ed')
    h.send('status')
    h.wait_for(r'status: .*mqtt not connected.*last error: .*not authori[sz]ed')
    out = h.finish(0)
    if 'not-the-Password-5517' in out:
        fail('the password was shown')
    broker.stop()
    print('auth: a readable auth file refused, a wrong password reported, no password shown')


def main():
    case, workdir = sys.argv[1], sys.argv[2]
    command = sys.argv[sys.argv.index('--') + 1:]
    command = [c for c in command if c]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    atexit.register(end_all)
    cases = {'outage': case_outage, 'restart': case_restart, 'rate': case_rate,
             'commands': case_commands,
             'will': case_will, 'fleet': case_fleet, 'tls': case_tls, 'auth': case_auth}
    cases[case](workdir, command)


if __name__ == '__main__':
    main()
