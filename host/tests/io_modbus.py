#!/usr/bin/env python3
"""The host's Modbus TCP drivers against real peers: mbpoll as the HMI's master on the host's
server, io_device.py (pymodbus) as the remote device the host polls.

io_modbus.py CASE WORKDIR -- [EMULATOR] PROGRAM ARGS...

CASE is end_to_end, reconnect, consistent, refusals, clients, memory_bits or port_in_use.
PROGRAM runs the library of testdata/io_plant.st (ARGS give --library and --vars). Every wait
is on the thing itself (a line the host or the device prints, a value mbpoll reads in its own
polling), with a timeout.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import urllib.request

TIMEOUT_S = 60
HERE = os.path.dirname(os.path.abspath(__file__))
LEVEL = 321


class Proc:
    """A process whose merged output is read as it comes."""

    def __init__(self, command, cwd, stdin=subprocess.PIPE):
        self.command = command
        # A group of its own: under Wine the program is a child of the wrapper, and ends with
        # the group.
        self.proc = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.chunks = []
        self.grown = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b''):
            with self.grown:
                self.chunks.append(chunk.decode('utf-8', 'replace'))
                self.grown.notify_all()
        with self.grown:
            self.chunks.append(None)
            self.grown.notify_all()

    def text(self):
        return ''.join(c for c in self.chunks if c is not None)

    def ended(self):
        return None in self.chunks

    def wait_for(self, pattern, start=0):
        """The first match of `pattern` in the output from offset `start`."""
        with self.grown:
            self.grown.wait_for(lambda: re.search(pattern, self.text()[start:]) or self.ended(),
                                TIMEOUT_S)
            m = re.search(pattern, self.text()[start:])
        if not m:
            fail('%s never printed /%s/' % (os.path.basename(self.command[-1]), pattern))
        return m

    def mark(self):
        return len(self.text())

    def send(self, line):
        self.proc.stdin.write((line + '\n').encode())
        self.proc.stdin.flush()

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def quit(self):
        """Asks the host to stop, as a user does; its exit code."""
        if self.proc.poll() is None:
            self.send('quit')
        try:
            return self.proc.wait(TIMEOUT_S)
        finally:
            self.stop()


running = []


def fail(why):
    shown = ''
    for p in running:
        p.stop()
        shown += '\n--- %s:\n%s' % (' '.join(p.command), p.text())
    sys.exit(why + shown)


def start_device(workdir, port=0):
    d = Proc([sys.executable, os.path.join(HERE, 'io_device.py'), '--port', str(port),
              '--level', str(LEVEL)], workdir)
    running.append(d)
    return d, int(d.wait_for(r'port (\d+)').group(1))


CONFIG = '''[server]
port = 0

[[device]]
name = "plant"
address = "127.0.0.1"
port = %d
poll_ms = 20
timeout_ms = 500
healthy = "%%IX6.0"
on_loss = "default"

[[device.read]]
table = "input_registers"
count = 3
address = "%%IW0"
default = [0, 0, 999]

# The pump and the valve in blocks of their own: each is written when it changes.
[[device.write]]
table = "coils"
count = 1
address = "%%QX0.0"

[[device.write]]
table = "coils"
start = 1
count = 1
address = "%%QX0.1"
'''


def start_host(workdir, command, device_port, server=''):
    config = os.path.join(workdir, 'io.toml')
    with open(config, 'w') as f:
        f.write(CONFIG.replace('port = 0\n', 'port = 0\n' + server.replace('%', '%%'), 1)
                % device_port)
    h = Proc(command + ['--io', config, '--no-scenario', '--display', 'lines'], workdir)
    running.append(h)
    return h, int(h.wait_for(r'Modbus TCP server on 127\.0\.0\.1:(\d+)').group(1))


def mbpoll(port, table, ref, count=1, values=(), expect_rc=0):
    """One request of mbpoll (table: 0 coils, 1 discrete inputs, 3 input registers, 4 holding
    registers) from the 0-based address `ref`; the values it read, or its error text."""
    command = ['mbpoll', '-m', 'tcp', '-0', '-1', '-o', '5', '-t', str(table), '-r', str(ref)]
    # A write takes its count from its values.
    command += (['-c', str(count)] if not values else []) + ['127.0.0.1', '-p', str(port)]
    command += [str(v) for v in values]
    r = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_S)
    if r.returncode != expect_rc:
        fail('%s: exit code %d, not %d\n%s%s' % (' '.join(command), r.returncode, expect_rc,
                                                r.stdout, r.stderr))
    if r.returncode != 0:
        return r.stderr
    return [int(v) for v in re.findall(r'^\[\d+\]:\s+(-?\d+)', r.stdout, re.M)]


def wait_for_values(port, table, ref, count, wanted, what):
    """Polls with mbpoll's own polling until what it reads, the values of `count` items from
    `ref`, are `wanted` (a list, or a test of the list); fails with what it read last."""
    command = ['stdbuf', '-oL', 'mbpoll', '-m', 'tcp', '-0', '-l', '20', '-t', str(table),
               '-r', str(ref), '-c', str(count), '127.0.0.1', '-p', str(port)]
    good = wanted if callable(wanted) else lambda values: values == wanted
    p = Proc(command, None, stdin=subprocess.DEVNULL)
    last, start = None, 0

    def seen():
        nonlocal last, start
        text = p.text()
        for m in re.finditer(r'((?:^\[\d+\]:\s+-?\d+\s*\n)+)', text[start:], re.M):
            values = [int(v) for v in re.findall(r':\s+(-?\d+)', m.group(1))]
            start += m.end()
            if len(values) == count:
                last = values
                if good(last):
                    return True
        return p.ended()

    with p.grown:
        p.grown.wait_for(seen, TIMEOUT_S)
    p.stop()
    if last is None or not good(last):
        fail('%s: read %s, never %s\n%s' % (what, last, wanted, p.text()[-2000:]))
    return last


def check_api_status(host, port, device_port):
    """/api/status gives the drivers' state as JSON."""
    url = host.wait_for(r'web workbench at (http://[^ ]+)/\?token=([0-9a-f]+)')
    request = urllib.request.Request(url.group(1) + '/api/status',
                                     headers={'Authorization': 'Bearer ' + url.group(2)})
    with urllib.request.urlopen(request, timeout=TIMEOUT_S) as r:
        io = json.load(r)['io']
    server, device = io['server'], io['devices'][0]
    if server['port'] != port or server['refused'] != 0 or server['requests'] < 1:
        fail('/api/status: the server is not as served: %s' % server)
    if (device['name'], device['port'], device['connected'], device['failed'],
            device['last_error']) != ('plant', device_port, True, 0, None) \
            or device['polls'] < 1 or device['response_ms'] is None:
        fail('/api/status: the device is not as polled: %s' % device)


def status(host):
    mark = host.mark()
    host.send('status')
    return host.wait_for(r'status: [^\n]*\n', mark).group(0)


# ---- the cases ---------------------------------------------------------------------------------

def end_to_end(workdir, command):
    """The device's level goes through %IW, the program and %QW, and comes out of the server to
    mbpoll; a memory word mbpoll writes is what the program adds; the program's coils reach the
    device."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port)
    host.wait_for(r'device plant connected')
    # Two clients that stall, one in the middle of a request's header and one silent: every
    # read and write below goes through beside them.
    stalled = [socket.create_connection(('127.0.0.1', port)) for _ in range(2)]
    stalled[0].sendall(b'\x00\x01\x00\x00')
    wait_for_values(port, 4, 1, 1, [LEVEL], 'holding register 1 (%QW1, the level)')
    mbpoll(port, 4, 1024, values=[25])  # %MW0: the offset
    wait_for_values(port, 4, 1, 1, [LEVEL + 25], 'holding register 1 with the offset')
    # Every input and output is readable: the level as input register 2, the health bit as
    # discrete input 48 (%IX6.0), the pump and the valve as coils 0 and 1.
    if mbpoll(port, 3, 2) != [LEVEL]:
        fail('input register 2 is not the level')
    if mbpoll(port, 1, 48) != [1]:
        fail('discrete input 48 (the health bit) is not set')
    wait_for_values(port, 0, 0, 2, [1, 1], 'coils 0 and 1 (the pump and the valve)')
    device.wait_for(r'coils \[1, 1\]')
    # The one that stalled in mid-request is dropped; the silent one is left for its minute.
    stalled[0].settimeout(TIMEOUT_S)
    try:
        if stalled[0].recv(1) != b'':
            fail('the server answered half a request')
    except ConnectionResetError:
        pass
    for s in stalled:
        s.close()
    if '--http' in command:
        check_api_status(host, port, device_port)
    line = status(host)
    if not re.search(r'I/O: server 127\.0\.0\.1:%d [0-9]+ clients?, [0-9]+ requests, 0 refused; '
                     r'device plant 127\.0\.0\.1:%d connected, [0-9]+ polls, 0 failed, '
                     r'response [0-9.]+ ms' % (port, device_port), line):
        fail('the status does not show the drivers: ' + line)
    if host.quit() != 0:
        fail('the host did not end with 0')
    host.wait_for(r'I/O +server 127\.0\.0\.1:%d [^\n]*device plant' % port)


def reconnect(workdir, command):
    """The device killed in mid-run and started again: the loss shows, the inputs take their
    defaults and the health bit is off, and the outputs are written again on reconnection."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port)
    mbpoll(port, 4, 1024, values=[25])
    wait_for_values(port, 4, 1, 1, [LEVEL + 25], 'holding register 1')
    device.wait_for(r'coils \[1, 1\]')
    mark = host.mark()
    device.stop()  # killed
    host.wait_for(r'device plant lost \(connection (reset|refused|closed)\)', mark)
    if not re.search(r'device plant 127\.0\.0\.1:%d lost \([^)]+; retrying\), [0-9]+ polls, '
                     r'[1-9][0-9]* failed' % device_port, status(host)):
        fail('the status does not show the loss')
    # The level's default is 999; without the health bit the pump is off. The valve follows
    # the memory word, and stays on.
    wait_for_values(port, 4, 1, 1, [999 + 25], 'holding register 1 on the default level')
    wait_for_values(port, 0, 0, 2, [0, 1], 'coils 0 and 1 while the device is lost')
    if mbpoll(port, 1, 48) != [0]:
        fail('the health bit is still set')
    # The restarted device holds no coil: the valve, which stayed on, is written again.
    mark = host.mark()
    device, _ = start_device(workdir, device_port)
    host.wait_for(r'device plant connected', mark)
    device.wait_for(r'coils \[1, 1\]')
    wait_for_values(port, 4, 1, 1, [LEVEL + 25], 'holding register 1 after the reconnection')
    # A device that hangs, its connection open, is lost at the poll's timeout, and is back once
    # it answers again.
    mark = host.mark()
    os.killpg(device.proc.pid, signal.SIGSTOP)
    host.wait_for(r'device plant lost \(no answer within 500 ms\)', mark)
    wait_for_values(port, 4, 1, 1, [999 + 25], 'holding register 1 while the device hangs')
    mark = host.mark()
    os.killpg(device.proc.pid, signal.SIGCONT)
    host.wait_for(r'device plant connected', mark)
    wait_for_values(port, 4, 1, 1, [LEVEL + 25], 'holding register 1 once it answers again')


def consistent(workdir, command):
    """A 32-bit input over two registers that the device changes at every poll: the program
    never sees its two words from different polls."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port)
    host.wait_for(r'device plant connected')
    # %QW3 counts the cycles that saw the counter change, %QW2 those that saw it torn.
    torn, changes = wait_for_values(port, 4, 2, 2, lambda v: v[1] >= 200,
                                    'holding registers 2 and 3 (torn, changes seen)')
    if torn != 0:
        fail('%d of %d changes of the 32-bit input were seen torn' % (torn, changes))


# The refused requests: each answered with the exception and changing nothing. The map of
# io_plant.st: 7 input bytes (input registers 0-2, discrete inputs 0-55), 8 output bytes (holding
# registers 0-3, coils 0-63) and 2 memory bytes (holding register 1024).
REFUSED = [
    ('write a holding register of %QW', 4, 1, [7]),
    ('write holding registers from %QW3 on', 4, 3, [7, 7]),
    ('write a holding register past %MW', 4, 1025, [7]),
    ('write registers from %MW past its end', 4, 1024, [7, 7]),
    ('write a coil of %QX', 0, 1, [1]),
    ('read a holding register past %QW', 4, 4, []),
    ('read holding registers into the gap before %MW', 4, 3, [], 2),
    ('read an input register past %IW', 3, 3, []),
    ('read discrete inputs past %IX', 1, 50, [], 10),
    ('read a coil past %QX', 0, 64, []),
]


def refusals(workdir, command):
    """Writes outside %M and reads outside the map: the illegal data address exception, and
    nothing changed."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port)
    mbpoll(port, 4, 1024, values=[25])
    wait_for_values(port, 4, 1, 1, [LEVEL + 25], 'holding register 1')
    for case in REFUSED:
        what, table, ref, values = case[:4]
        count = case[4] if len(case) > 4 else max(1, len(values))
        error = mbpoll(port, table, ref, count, values, expect_rc=1)
        if 'Illegal data address' not in error:
            fail('%s: %s' % (what, error))
    if mbpoll(port, 4, 1024) != [25] or mbpoll(port, 4, 1, 3)[0] != LEVEL + 25:
        fail('a refused write changed the image')
    if not re.search(r'requests, %d refused' % len(REFUSED), status(host)):
        fail('the status does not count the refusals: ' + status(host))


def read_register(sock, register):
    """Reads one holding register over `sock` by hand; its value, or None when the server has
    closed the connection."""
    answer = b''
    try:
        sock.sendall(bytes([0, 7, 0, 0, 0, 6, 1, 3, register >> 8, register & 255, 0, 1]))
        while len(answer) < 11:
            more = sock.recv(11 - len(answer))
            if not more:
                return None
            answer += more
    except (ConnectionResetError, BrokenPipeError):
        return None
    return answer[9] << 8 | answer[10]


def write_coil(sock, coil, on):
    """Sends a request to write one coil, without waiting for the answer."""
    sock.sendall(bytes([0, 9, 0, 0, 0, 6, 1, 5, coil >> 8, coil & 255, 0xFF if on else 0, 0]))


def memory_bits(workdir, command):
    """Coils mapped to bits of one memory byte, written one right after the other, well within
    one cycle: each write sends the whole byte, and none undoes the one before it, nor the bit
    the program itself set."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port,
                            '[[server.map]]\ntable = "coils"\nstart = 100\ncount = 3\n'
                            'address = "%MX2.0"\n')
    wait_for_values(port, 0, 100, 3, [0, 0, 1], 'coils 100-102 (%MX2.0-%MX2.2) at the start')
    s = socket.create_connection(('127.0.0.1', port), timeout=TIMEOUT_S)
    write_coil(s, 100, True)
    write_coil(s, 101, True)
    answers = b''
    while len(answers) < 24:  # two echoes of 12 bytes
        more = s.recv(24 - len(answers))
        if not more:
            fail('the server closed the connection')
        answers += more
    s.close()
    wait_for_values(port, 0, 100, 3, [1, 1, 1], 'coils 100-102 after the two writes')


def clients(workdir, command):
    """Who may connect: only the addresses the file allows, and no more clients than its cap;
    the others are closed at once and counted."""
    device, device_port = start_device(workdir)
    host, port = start_host(workdir, command, device_port,
                            'allow = ["127.0.0.2"]\nmax_clients = 1\n')
    host.wait_for(r'device plant connected')
    error = mbpoll(port, 4, 1, expect_rc=1)  # from 127.0.0.1
    allowed = socket.socket()
    allowed.bind(('127.0.0.2', 0))
    allowed.settimeout(TIMEOUT_S)
    allowed.connect(('127.0.0.1', port))
    level = read_register(allowed, 1)
    while level != LEVEL:  # until the first poll's level has gone through a cycle
        level = read_register(allowed, 1)
        if level is None:
            fail('the allowed client was dropped')
    second = socket.socket()
    second.bind(('127.0.0.2', 0))
    second.settimeout(TIMEOUT_S)
    second.connect(('127.0.0.1', port))
    if read_register(second, 1) is not None:
        fail('a client beyond max_clients was served')
    if read_register(allowed, 1) != LEVEL:
        fail('the allowed client lost its connection')
    line = status(host)
    if not re.search(r'server [^;]* 1 client, [0-9]+ requests, 0 refused, 2 connections turned '
                     r'away', line):
        fail('the status does not count the connections turned away: %s (mbpoll: %s)'
             % (line, error))
    allowed.close()
    second.close()


def port_in_use(workdir, command):
    """A server port another program listens on is refused (exit 2) before the PLC starts, on
    Windows as well, where sockets could otherwise share a port."""
    taken = socket.socket()
    taken.bind(('127.0.0.1', 0))
    taken.listen()
    config = os.path.join(workdir, 'io.toml')
    with open(config, 'w') as f:
        f.write('[server]\nport = %d\n' % taken.getsockname()[1])
    h = Proc(command + ['--io', config, '--no-scenario'], workdir)
    rc = h.proc.wait(TIMEOUT_S)
    h.wait_for(r'--io: cannot listen on 127\.0\.0\.1:%d: Address already in use'
               % taken.getsockname()[1])
    if rc != 2 or 'PLC started' in h.text():
        fail('exit code %d, not 2 before the start:\n%s' % (rc, h.text()))
    taken.close()


CASES = {'end_to_end': end_to_end, 'reconnect': reconnect, 'consistent': consistent,
         'refusals': refusals, 'clients': clients, 'memory_bits': memory_bits,
         'port_in_use': port_in_use}


def main():
    case, workdir, sep = sys.argv[1:4]
    command = [a for a in sys.argv[4:] if a]
    if sep != '--' or case not in CASES:
        sys.exit('usage: io_modbus.py CASE WORKDIR -- [EMULATOR] PROGRAM ARGS...')
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    try:
        CASES[case](workdir, command)
        # Every host ends cleanly (a sanitizer's finding ends it otherwise).
        for p in running:
            if '--io' in p.command and p.quit() != 0:
                fail('the host ended with exit code %d' % p.proc.returncode)
    finally:
        for p in running:
            p.stop()
    print('io_modbus %s: ok' % case)


if __name__ == '__main__':
    main()
