#!/usr/bin/env python3
"""The web workbench under attack: real HTTP clients (raw sockets, http.client, ssl) against the
real program on a loopback port it picked.

http_guard.py CASE WORKDIR API_TIMEOUT_S -- PROGRAM ARGS...

  attacks   a table of requests that must be refused, each with the status it gets; after them
            nothing is forced and the values read back are those from before; the token's
            cookie; pipelined requests; the security headers
  capacity  the cap of event streams open, and slow clients on every worker the streams leave
            but one: /api/status and /api/force still answer within API_TIMEOUT_S (the
            streams hold none of the API's workers); one stream more gets 503; a slow
            client is dropped; a connection beyond the cap is closed at once; a chunked body
            of 64 MiB is refused with the program's peak memory (/proc) bounded
  access    tokens from files, one of which only reads, and --http-readonly
  remote    beyond loopback with a token file: plain HTTP is warned about and the Host header
            checked; HTTPS with a certificate where the build has it

Every wait is on the program (its output, its answers), with a timeout; nothing sleeps.
"""
import http.client
import json
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_api import merged  # noqa: E402
from running import Running  # noqa: E402

TIMEOUT_S = 60


class Host(Running):
    """The program, its output collected as it comes."""

    def __init__(self, workdir, command, name='run', preexec_fn=None):
        super().__init__(command, workdir, TIMEOUT_S, preexec_fn)
        self.name = name

    def wait_for(self, pattern):
        m = super().wait_for(pattern)
        if not m:
            fail('the program never printed /%s/' % pattern)
        return m

    def quit(self, expect_rc=0):
        self.send('quit')
        rc = self.wait_end()
        if rc is None:
            fail('the program did not end after quit')
        if rc != expect_rc:
            fail('exit code %d, expected %d' % (rc, expect_rc))
        return self.text()


hosts = []


def fail(why):
    shown = ''
    for h in hosts:
        h.kill()
        shown += '--- output of %s:\n%s\n' % (h.name, h.text())
    sys.exit('%s\n%s' % (why, shown))


def start(workdir, command, *args, name='run', preexec_fn=None):
    h = Host(workdir, command + list(args), name, preexec_fn)
    hosts.append(h)
    m = h.wait_for(r'web workbench at (https?)://[0-9.]+:(\d+)/(\?token=([0-9a-f]{32}))?'
                   r'[^\n]*?(\d+) event streams and (\d+) connections at most')
    h.port, h.token = int(m.group(2)), m.group(4)
    h.streams, h.connections = int(m.group(5)), int(m.group(6))
    return h


def windows(command):
    return any(a.endswith('.exe') for a in command)


def events_until(h, predicate, what):
    """Reads the event stream until an event satisfies predicate; fails after TIMEOUT_S."""
    c = http.client.HTTPConnection('127.0.0.1', h.port, timeout=TIMEOUT_S)
    c.request('GET', '/api/events', headers={'Authorization': 'Bearer ' + h.token})
    r = c.getresponse()
    state = None
    try:
        while True:
            line = r.fp.readline()
            if not line:
                fail('the event stream ended before ' + what)
            if line.startswith(b'data: '):
                state = merged(state, json.loads(line[6:]))
                if predicate(state):
                    return
    except socket.timeout:
        fail('no event showed ' + what)
    finally:
        c.close()


# ---- requests as bytes -------------------------------------------------------------------------

def request_bytes(port, method, path, body=None, headers=(), host='default', auth=None, ctype='application/json',
                  version='HTTP/1.1'):
    lines = ['%s %s %s' % (method, path, version)]
    if host == 'default':
        lines.append('Host: 127.0.0.1:%d' % port)
    elif host is not None:
        lines.append('Host: ' + host)
    if auth:
        lines.append('Authorization: Bearer ' + auth)
    if body is not None and ctype:
        lines.append('Content-Type: ' + ctype)
    if body is not None and not any(h.lower().startswith(('content-length', 'transfer-encoding')) for h in headers):
        lines.append('Content-Length: %d' % len(body))
    lines.extend(headers)
    return ('\r\n'.join(lines) + '\r\n\r\n').encode() + (body or b'')


def exchange(port, data, timeout=TIMEOUT_S):
    """Sends the bytes and reads until the server closes; the raw answer. A server that stops
    reading and closes while the bytes are still going out may reset the connection instead."""
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b''
        while True:
            try:
                part = s.recv(65536)
            except ConnectionResetError:
                break
            if not part:
                break
            got += part
        return got
    finally:
        s.close()


def status_of(answer):
    m = re.match(rb'HTTP/1\.1 (\d{3}) ', answer)
    return int(m.group(1)) if m else None


def api(h, method, path, body=None, token=None, timeout=TIMEOUT_S):
    c = http.client.HTTPConnection('127.0.0.1', h.port, timeout=timeout)
    headers = {'Authorization': 'Bearer ' + (token or h.token)}
    data = None
    if body is not None:
        data = json.dumps(body)
        headers['Content-Type'] = 'application/json'
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse()
    payload = r.read()
    c.close()
    return r.status, json.loads(payload) if payload else None


def values(h):
    status, rows = api(h, 'GET', '/api/variables')
    if status != 200:
        fail('/api/variables: %d' % status)
    return {v['name']: (v['value'], v['forced']) for v in rows}


def chunked(size, piece=4096):
    out = b''
    while size > 0:
        n = min(piece, size)
        out += b'%x\r\n' % n + b'{' * n + b'\r\n'
        size -= n
    return out + b'0\r\n\r\n'


# ---- the cases ---------------------------------------------------------------------------------

def attacks(workdir, command, _):
    h = start(workdir, command)
    p, t = h.port, h.token
    # The values once the first buffer has been published.
    events_until(h, lambda e: any(v['name'] == 'ONES_WORD' and v['value'] == 65535 for v in e['variables']),
                 'the first values')
    first = values(h)
    force = b'{"name": "SET_WORD", "value": 4321}'
    post = lambda **kw: request_bytes(p, 'POST', '/api/force', force, **kw)
    big_head = ['X-Filler-%d: %s' % (i, 'y' * 1000) for i in range(40)]
    table = [
        ('no token', post(), 401),
        ('a wrong token', post(auth='0' * 32), 401),
        ('the token in a cookie of another port', post(headers=['Cookie: karvon_token_1=' + t]), 401),
        ('a wrong token in the address', request_bytes(p, 'GET', '/?token=' + '0' * 32), 401),
        ('the token in the address of a command', request_bytes(p, 'POST', '/api/force?token=' + t, force), 401),
        ('a name of another site (DNS rebinding)', post(auth=t, host='rebind.example:%d' % p), 403),
        ('this address with another port', post(auth=t, host='127.0.0.1:%d' % (p + 1 if p < 65535 else 1)), 403),
        ('two Host headers', post(auth=t, headers=['Host: rebind.example:%d' % p]), 400),
        ('no Host header', post(auth=t, host=None, version='HTTP/1.0'), 400),
        ('text/plain, as a form of another site sends it', post(auth=t, ctype='text/plain'), 415),
        ('application/jsonfoo', post(auth=t, ctype='application/jsonfoo'), 415),
        ('application/json-seq', post(auth=t, ctype='application/json-seq'), 415),
        ('a chunked body over the limit',
         request_bytes(p, 'POST', '/api/force', chunked(64 * 1024), auth=t, headers=['Transfer-Encoding: chunked']),
         413),
        ('a declared length over the limit',
         request_bytes(p, 'POST', '/api/force', force, auth=t, headers=['Content-Length: 10000000']), 413),
        ('a malformed chunk',
         request_bytes(p, 'POST', '/api/force', b'zz\r\n{}\r\n0\r\n\r\n', auth=t, headers=['Transfer-Encoding: chunked']),
         400),
        ('a compressed body', post(auth=t, headers=['Content-Encoding: gzip']), 415),
        ('a length and chunks', request_bytes(p, 'POST', '/api/force', b'2\r\n{}\r\n0\r\n\r\n', auth=t,
                                              headers=['Content-Length: 14', 'Transfer-Encoding: chunked']), 400),
        ('no length', request_bytes(p, 'POST', '/api/force', None, auth=t), 411),
        ('another transfer coding', request_bytes(p, 'POST', '/api/force', force, auth=t,
                                                  headers=['Transfer-Encoding: gzip']), 400),
        ('a GET with a body', request_bytes(p, 'GET', '/api/status', b'{}', auth=t), 400),
        ('a head of 40 KB', request_bytes(p, 'POST', '/api/force', force, auth=t, headers=big_head), 413),
    ]
    for what, data, expected in table:
        answer = exchange(p, data)
        if status_of(answer) != expected:
            fail('%s: expected %d, got %r' % (what, expected, answer[:300]))
    # Nothing forced, and the inputs (which the program never writes) as they were.
    now = values(h)
    inputs = ('SET_WORD', 'GATE_WORD', 'CLOCK_WORD')
    if any(forced for _, forced in now.values()) or any(now[n] != first[n] for n in inputs):
        fail('the refused requests changed the PLC: %r, before %r' % (now, first))

    # The address with the token sets the cookie and leaves the address bar; the cookie then
    # opens the API.
    answer = exchange(p, request_bytes(p, 'GET', '/?token=' + t)).decode('latin-1')
    cookie = re.search(r'\r\nSet-Cookie: (karvon_token_%d=%s); Path=/; HttpOnly; SameSite=Strict\r\n' % (p, t), answer)
    if status_of(answer.encode('latin-1')) != 303 or '\r\nLocation: /\r\n' not in answer or not cookie:
        fail('GET /?token=: %r' % answer)
    answer = exchange(p, request_bytes(p, 'GET', '/api/status', headers=['Cookie: other=1; ' + cookie.group(1)]))
    if status_of(answer) != 200:
        fail('the cookie does not open the API: %r' % answer[:300])

    # Each response carries the headers that keep other sites out, a refusal's too.
    for path, auth, expected in (('/', t, 200), ('/api/status', None, 401)):
        answer = exchange(p, request_bytes(p, 'GET', path, auth=auth)).decode('latin-1')
        for header in ('X-Frame-Options: DENY', "Content-Security-Policy: default-src 'self';",
                       'X-Content-Type-Options: nosniff', 'Referrer-Policy: no-referrer'):
            if status_of(answer.encode('latin-1')) != expected or '\r\n' + header not in answer:
                fail('GET %s lacks %s: %r' % (path, header, answer[:600]))
        if "frame-ancestors 'none'" not in answer:
            fail("GET %s: no frame-ancestors 'none'" % path)

    # Pipelined requests: the first is answered, with Connection: close, and the connection ends.
    one = request_bytes(p, 'GET', '/api/status', auth=t)
    answer = exchange(p, one * 3)
    if answer.count(b'HTTP/1.1 ') != 1 or status_of(answer) != 200 or b'\r\nConnection: close\r\n' not in answer:
        fail('three pipelined requests: %r' % answer[:400])

    # What a page of this server sends is served: parameters on the media type included.
    answer = exchange(p, post(auth=t, ctype='application/json; charset=utf-8'))
    if status_of(answer) != 200:
        fail('the page\'s own command: %r' % answer[:300])
    events_until(h, lambda e: any(v['name'] == 'SET_WORD' and v['value'] == 4321 and v['forced']
                                  for v in e['variables']), 'SET_WORD forced to 4321')
    h.quit()
    print('attacks: every one refused, nothing changed')


def peak_memory_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        return int(re.search(r'^VmHWM:\s+(\d+) kB', f.read(), re.M).group(1))


def connection_cap(workdir, command):
    """A connection beyond the cap is closed at once."""
    limited = None
    if not windows(command):
        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
    h = start(workdir, command, name='a limit of 48 open files', preexec_fn=limited)
    p, t = h.port, h.token
    held = []

    def opened(data):
        s = socket.create_connection(('127.0.0.1', p), timeout=TIMEOUT_S)
        s.sendall(data)
        held.append(s)
        return s

    # Connections up to the cap, each still sending its request, then one beyond it: that one
    # is closed at once, unanswered. All must be open within the request deadline (10 s); under
    # a low limit on open files the cap is small enough to be reached at once whatever the
    # machine's load (Wine has no such limit, and takes a burst at once).
    for _ in range(h.connections):
        opened(b'GET /api/status HTTP/1.1\r\n')
    beyond = socket.create_connection(('127.0.0.1', p), timeout=TIMEOUT_S)
    beyond.sendall(request_bytes(p, 'GET', '/api/status', auth=t))
    try:
        got = beyond.recv(4096)
    except ConnectionResetError:
        got = b''
    beyond.close()
    for s in held:
        s.close()
    held.clear()
    if got:
        fail('a connection beyond the cap of %d was served: %r' % (h.connections, got[:300]))
    # Once they are gone the API serves again.
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        try:
            if api(h, 'GET', '/api/status')[0] == 200:
                break
        except (ConnectionResetError, http.client.RemoteDisconnected):
            pass
        if time.monotonic() > deadline:
            fail('the API did not serve again once the connections had gone')

    h.quit()
    return h.connections


def capacity(workdir, command, api_timeout):
    h = start(workdir, command)
    p, t = h.port, h.token
    held = []

    def opened(data):
        s = socket.create_connection(('127.0.0.1', p), timeout=TIMEOUT_S)
        s.sendall(data)
        held.append(s)
        return s

    # The cap of event streams, each seen serving, and as many clients again that never finish
    # their request.
    # (A connection the server has not yet seen closed may still count: one refused for it is
    # opened again.)
    deadline = time.monotonic() + TIMEOUT_S
    while len(held) < h.streams:
        s = socket.create_connection(('127.0.0.1', p), timeout=TIMEOUT_S)
        got = b''
        try:
            s.sendall(request_bytes(p, 'GET', '/api/events', auth=t))
            while b'\r\n\r\n' not in got:
                part = s.recv(4096)
                if not part:
                    break
                got += part
        except ConnectionResetError:
            pass
        if status_of(got) == 200:
            held.append(s)
            continue
        s.close()
        if got or time.monotonic() > deadline:
            fail('an event stream within the cap: %r' % got[:300])
    workers = h.connections - h.streams  # the API's
    slow = [opened(b'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: ' % p) for _ in range(workers - 1)]
    answer = exchange(p, request_bytes(p, 'GET', '/api/events', auth=t))
    if status_of(answer) != 503:
        fail('a stream beyond the cap of %d: %r' % (h.streams, answer[:300]))
    try:
        status, _ = api(h, 'GET', '/api/status', timeout=api_timeout)
        forced, _ = api(h, 'POST', '/api/force', {'name': 'SET_WORD', 'value': 7}, timeout=api_timeout)
    except socket.timeout:
        fail('the API did not answer within %s s with %d streams and %d slow clients' % (api_timeout, h.streams, len(slow)))
    if status != 200 or forced != 200:
        fail('the API with the streams and slow clients: %d, %d' % (status, forced))
    api(h, 'POST', '/api/release', {'all': True})

    # A slow client is answered 408 and dropped once its request is overdue.
    got = b''
    while True:
        part = slow[0].recv(4096)
        if not part:
            break
        got += part
    if status_of(got) != 408:
        fail('a slow client: %r' % got[:300])
    for s in held:
        s.close()

    # A chunked body of 64 MiB: refused, and the program's peak memory does not grow with it.
    # (Under Wine the process is Wine's own: its memory is not the program's alone.)
    native = not windows(command)
    before = peak_memory_kib(h.proc.pid) if native else 0
    head = ('POST /api/force HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n'
            'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n' % (p, t)).encode()
    s = socket.create_connection(('127.0.0.1', p), timeout=TIMEOUT_S)
    piece = b'%x\r\n' % 65536 + b'[' * 65536 + b'\r\n'
    got = b''
    try:
        s.sendall(head)
        for _ in range(1024):
            s.sendall(piece)
        s.sendall(b'0\r\n\r\n')
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        while True:
            part = s.recv(4096)
            if not part:
                break
            got += part
    except ConnectionResetError:
        pass
    s.close()
    if got and status_of(got) != 413:
        fail('a chunked body of 64 MiB: %r' % got[:300])
    if native:
        grown = peak_memory_kib(h.proc.pid) - before
        if grown > 16 * 1024:
            fail('a chunked body of 64 MiB took the peak memory up by %d KiB' % grown)
    if any(forced for _, forced in values(h).values()):
        fail('something is forced after the body')
    h.quit()
    cap = connection_cap(workdir, command)
    print('capacity: %d streams and %d slow clients, the API answered; beyond the caps (%d connections) refused'
          % (h.streams, len(slow), cap))


def write_token(path, token, mode):
    with open(path, 'w') as f:
        f.write(token + '\n')
    os.chmod(path, mode)


def access(workdir, command, _):
    full, read = 'f' * 20 + '-full', 'r' * 20 + '.read'
    write_token(os.path.join(workdir, 'full.token'), full, 0o644)
    write_token(os.path.join(workdir, 'read.token'), read, 0o600)
    h = start(workdir, command, '--http-token-file', 'full.token', '--http-read-token-file', 'read.token',
              name='tokens from files')
    if h.token or 'the token is in ' not in h.text():
        fail('a token from a file was printed in the address')
    if not windows(command) and 'other users of this machine may read the token file' not in h.text():
        fail('no warning for a token file others may read')
    for token, verb_status in ((read, 403), (full, 200)):
        status, _ = api(h, 'GET', '/api/status', token=token)
        forced, answer = api(h, 'POST', '/api/force', {'name': 'SET_WORD', 'value': 9}, token=token)
        if status != 200 or forced != verb_status:
            fail('token %s: GET %d, POST %d %r' % (token[:4], status, forced, answer))
    text = h.quit()
    if full in text or read in text:
        fail('a token from a file appears in the output')

    h = start(workdir, command, '--http-readonly', name='--http-readonly')
    forced, answer = api(h, 'POST', '/api/release', {'all': True})
    status, _ = api(h, 'GET', '/api/variables')
    if forced != 403 or status != 200 or 'only read' not in answer['error']:
        fail('--http-readonly: POST %d %r, GET %d' % (forced, answer, status))
    h.quit()
    print('access: the read token and --http-readonly only read')


def remote(workdir, command, _):
    write_token(os.path.join(workdir, 'site.token'), 's' * 32, 0o600)
    h = start(workdir, command, '--http', '0.0.0.0:0', '--http-token-file', 'site.token',
              '--http-host', 'plc.example.lan', name='0.0.0.0')
    h.wait_for(r'warning: the web workbench is served over plain HTTP on 0\.0\.0\.0')
    p = h.port
    for host, expected in (('127.0.0.1:%d' % p, 200), ('PLC.example.lan:%d' % p, 200), ('localhost:%d' % p, 200),
                           ('10.1.2.3:%d' % p, 403), ('plc.example.lan.rebind.example:%d' % p, 403),
                           ('0.0.0.0:%d' % p, 403)):
        answer = exchange(p, request_bytes(p, 'GET', '/api/status', auth='s' * 32, host=host))
        if status_of(answer) != expected:
            fail('Host %s: expected %d, got %r' % (host, expected, answer[:300]))
    h.quit()

    if not shutil.which('openssl') or windows(command):
        print('remote: checked beyond loopback; no HTTPS in this build or no openssl here')
        return
    cert, key = os.path.join(workdir, 'cert.pem'), os.path.join(workdir, 'key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h = start(workdir, command, '--http-cert', cert, '--http-key', key, name='HTTPS')
    if not h.text().count('web workbench at https://127.0.0.1:'):
        fail('the address is not an https one')
    context = ssl.create_default_context(cafile=cert)
    c = http.client.HTTPSConnection('127.0.0.1', h.port, timeout=TIMEOUT_S, context=context)
    c.request('GET', '/?token=' + h.token)
    r = c.getresponse()
    r.read()
    cookie = r.getheader('Set-Cookie', '')
    c.close()
    if r.status != 303 or not cookie.endswith('; Secure'):
        fail('HTTPS: GET /?token=: %d %r' % (r.status, cookie))
    c = http.client.HTTPSConnection('127.0.0.1', h.port, timeout=TIMEOUT_S, context=context)
    c.request('GET', '/api/status', headers={'Authorization': 'Bearer ' + h.token})
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        fail('HTTPS: /api/status: %d' % r.status)
    if status_of(exchange(h.port, request_bytes(h.port, 'GET', '/api/status', auth=h.token))) is not None:
        fail('plain HTTP was answered on the HTTPS port')
    h.quit()
    print('remote: beyond loopback with a token file, and HTTPS')


def main():
    sep = sys.argv.index('--')
    case, workdir, api_timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    command = [a for a in sys.argv[sep + 1:] if a]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    {'attacks': attacks, 'capacity': capacity, 'access': access, 'remote': remote}[case](workdir, command, api_timeout)


if __name__ == '__main__':
    main()
