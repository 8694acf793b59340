#!/usr/bin/env python3
"""Runs karvon_host with --http on a free loopback port and checks the JSON API as a client.

http_api.py WORKDIR -- PROGRAM ARGS...

Every wait is on the program itself (its announced address, its event stream), with a timeout.
"""
import http.client
import json
import os
import re
import shutil
import socket
import sys

from running import Running

TIMEOUT_S = 60


class Host(Running):
    def __init__(self, workdir, command):
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        super().__init__(command, workdir, TIMEOUT_S)

    def wait_for(self, pattern):
        m = super().wait_for(pattern)
        if not m:
            fail('the program never printed /%s/' % pattern)
        return m


host = None


def fail(why):
    shown = ''
    if host:
        host.kill()
        shown = host.text()
    sys.exit('%s\n--- output:\n%s' % (why, shown))


TOKEN = None  # this run's access token, from the address the program printed


def request(port, method, path, body=None, content_type='application/json', raw=None, host_header=None,
            headers_out=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=TIMEOUT_S)
    headers = {'Authorization': 'Bearer ' + TOKEN}
    if host_header:
        headers['Host'] = host_header
    data = raw if raw is not None else (json.dumps(body) if body is not None else None)
    if data is not None:
        headers['Content-Type'] = content_type
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse()
    payload = r.read()
    c.close()
    if headers_out is not None:
        headers_out.update({k.lower(): v for k, v in r.getheaders()})
    try:
        return r.status, json.loads(payload)
    except ValueError:
        return r.status, payload.decode('utf-8', 'replace')


def merged(state, event):
    """The state an event stream has shown: its first event is the whole of it, each later one
    only the variables that changed, with the status."""
    if 'variables' in event:
        if state is not None:
            fail('a second whole state in one stream: %r' % event)
        return event
    if state is None or 'changes' not in event:
        fail('an event before the whole state, or neither: %r' % event)
    at = {v['name']: i for i, v in enumerate(state['variables'])}
    for v in event['changes']:
        state['variables'][at[v['name']]] = v
    state['status'], state['log_next'] = event['status'], event['log_next']
    return state


def events_until(port, predicate, what):
    """Reads the event stream until an event satisfies predicate; fails after TIMEOUT_S."""
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=TIMEOUT_S)
    c.request('GET', '/api/events', headers={'Authorization': 'Bearer ' + TOKEN})
    r = c.getresponse()
    if r.status != 200 or not r.getheader('Content-Type', '').startswith('text/event-stream'):
        fail('/api/events: %d %s' % (r.status, r.getheader('Content-Type')))
    state = None
    try:
        while True:
            line = r.fp.readline()
            if not line:
                fail('the event stream ended before ' + what)
            if line.startswith(b'data: '):
                state = merged(state, json.loads(line[6:]))
                if predicate(state):
                    return state
    except socket.timeout:
        fail('no event showed ' + what)
    finally:
        c.close()


def variable(event_or_list, name):
    rows = event_or_list['variables'] if isinstance(event_or_list, dict) else event_or_list
    return next(v for v in rows if v['name'] == name)


def expect(port, method, path, body, status, message, **kw):
    got, answer = request(port, method, path, body, **kw)
    if got != status or not isinstance(answer, dict) or not re.search(message, answer.get('error', answer.get('text', ''))):
        fail('%s %s %r: expected %d /%s/, got %d %r' % (method, path, body, status, message, got, answer))
    return answer


def none_forced(port, why):
    status, rows = request(port, 'GET', '/api/variables')
    if status != 200 or any(v['forced'] for v in rows):
        fail('after %s something is forced: %r' % (why, rows))


def main():
    global host, TOKEN
    sep = sys.argv.index('--')
    workdir = sys.argv[1]
    host = Host(workdir, sys.argv[sep + 1:])
    m = host.wait_for(r'web workbench at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})')
    port, TOKEN = int(m.group(1)), m.group(2)
    # The first buffer has been published once an event shows a value.
    events_until(port, lambda e: variable(e, 'ONES_WORD')['value'] == 65535, 'the first values')

    # Refusals: the status follows the reason (an unknown name 404, a bad value 400, releasing
    # what is not forced 409), whatever the command; the body carries the command line's own
    # message; nothing is forced.
    refusals = [
        ('POST', '/api/force', None, 400, r'the body is not JSON', {'raw': '{"name": "SET_WORD", '}),
        ('POST', '/api/force', [1, 2], 400, r'must be a JSON object', {}),
        ('POST', '/api/force', {'name': 'GHOST', 'value': 5}, 404, r"^unknown variable 'GHOST'$", {}),
        ('POST', '/api/force', {'name': 'SET_WORD', 'value': 70000}, 400,
         r"^bad value '70000' for SET_WORD \(WORD\): out of range 0\.\.65535", {}),
        ('POST', '/api/set', {'name': 'LATCH_OUT', 'value': 'maybe'}, 400, r"^bad value 'maybe' for LATCH_OUT", {}),
        ('POST', '/api/force', {'name': 'SET_WORD'}, 400, r'give \{"name": NAME, "value": VALUE\}', {}),
        ('POST', '/api/force', {'name': 'SET_WORD', 'value': [1]}, 400, r'give a string, a number or a boolean', {}),
        ('POST', '/api/force', {'name': 'SET_WORD', 'value': 1}, 415, r'application/json', {'content_type': 'text/plain'}),
        ('POST', '/api/force', None, 413, r'too large', {'raw': '{"name": "' + 'A' * 100000 + '"}'}),
        ('POST', '/api/release', {'name': 'SET_WORD'}, 409, r'^SET_WORD is not forced$', {}),
        ('POST', '/api/release', {'name': 'GHOST'}, 404, r"^unknown variable 'GHOST'$", {}),
        ('POST', '/api/set', {'name': 'GHOST', 'value': 1}, 404, r"^unknown variable 'GHOST'$", {}),
        ('POST', '/api/set', {'name': 'SET_WORD', 'value': '16#1_0000'}, 400,
         r"^bad value '16#1_0000' for SET_WORD \(WORD\): out of range 0\.\.65535$", {}),
        ('POST', '/api/release', {'all': True}, 409, r'^nothing is forced$', {}),
        ('POST', '/api/release', {'all': False}, 400, r'\{"all": true\}', {}),
        ('GET', '/api/log?level=9', None, 400, r'level 0-3', {}),
        ('GET', '/api/log?after=x', None, 400, r'message index', {}),
        ('GET', '/api/nothing', None, 404, r'no such resource', {}),
        # A request for another host name (a rebound name of another site) is not served.
        ('POST', '/api/force', {'name': 'SET_WORD', 'value': 1}, 403, r'answers requests for 127\.0\.0\.1:\d+ only \(or',
         {'host_header': 'rebound.example:80'}),
    ]
    for method, path, body, status, message, kw in refusals:
        expect(port, method, path, body, status, message, **kw)
    none_forced(port, 'the refused commands')

    # A force is seen in the event stream and in /api/variables, then released.
    expect(port, 'POST', '/api/force', {'name': 'set_word', 'value': '16#4D2'}, 200, r'force SET_WORD = 1234')
    events_until(port, lambda e: variable(e, 'SET_WORD')['forced'] and variable(e, 'SET_WORD')['value'] == 1234,
                 'SET_WORD forced to 1234')
    status, rows = request(port, 'GET', '/api/variables')
    v = variable(rows, 'SET_WORD')
    if not (v['forced'] and v['value'] == 1234 and v['text'] == '1234' and v['type'] == 'WORD'):
        fail('/api/variables after the force: %r' % v)
    expect(port, 'POST', '/api/release', {'all': True}, 200, r'release all')
    events_until(port, lambda e: not variable(e, 'SET_WORD')['forced'], 'SET_WORD released')

    # A write holds until it settled, then releases itself.
    expect(port, 'POST', '/api/set', {'name': 'HOLD_OUT', 'value': True}, 200, r'set HOLD_OUT = TRUE')
    host.wait_for(r'set HOLD_OUT: released')
    events_until(port, lambda e: not variable(e, 'HOLD_OUT')['forced'], 'HOLD_OUT released')

    # Status: the figures the page shows.
    status, st = request(port, 'GET', '/api/status')
    for key in ('cycles', 'received', 'missed', 'cycles_lost', 'period', 'log_messages', 'retain', 'python',
                'state_dir'):
        if key not in st:
            fail('/api/status lacks %s: %r' % (key, st))
    if status != 200 or len(st['log_messages']) != 4 or st['python']['state'] != 'off' or \
            st['retain']['file']['present'] or st['received'] <= 0 or \
            not re.search(r'http_api[/\\]karvon\.state$', st['state_dir']):
        fail('/api/status: %r' % st)

    # The host's own messages in the log, with the API's filter.
    status, log = request(port, 'GET', '/api/log?level=host')
    texts = [m['text'] for m in log['messages']]
    if status != 200 or not any(re.search(r"http: force SET_WORD 70000: bad value", t) for t in texts) or \
            any(m['level'] != -1 for m in log['messages']):
        fail('/api/log?level=host: %r' % log)
    status, later = request(port, 'GET', '/api/log?after=%d' % log['next'])
    if later['messages']:
        fail('/api/log?after=next gave old messages: %r' % later)

    # The page and what it loads come from the program itself.
    status, page = request(port, 'GET', '/')
    if status != 200 or '<title>karvon_host</title>' not in page:
        fail('GET /: %d' % status)
    for path in ('/uplot.js', '/uplot.css', '/licenses.txt'):
        status, _ = request(port, 'GET', path)
        if status != 200:
            fail('GET %s: %d' % (path, status))

    # Only the given address is listened on: another loopback address is refused.
    try:
        socket.create_connection(('127.0.0.2', port), timeout=TIMEOUT_S).close()
        fail('127.0.0.2:%d accepted a connection' % port)
    except ConnectionRefusedError:
        pass

    # A command the run cannot answer is refused as busy, 503 with Retry-After: here its main
    # thread is stuck writing to a standard output that nobody reads. Each command prints lines;
    # once the pipe is full, the next command gets no answer. Either the main thread had taken
    # it (it runs once the output is read) or it was withdrawn (it never runs).
    host.pause_reading()
    for i in range(65536):
        headers = {}
        status, answer = request(port, 'POST', '/api/force', {'name': 'SET_WORD', 'value': i},
                                 headers_out=headers)
        if status != 200:
            break
    host.resume_reading()
    error = answer.get('error', '') if isinstance(answer, dict) else ''
    taken = error.startswith('no answer from the run in time; it took the command')
    if status != 503 or headers.get('retry-after') != '1' or \
            not (taken or error == 'no answer from the run; the command was not run'):
        fail('a command the stuck run left unanswered: %d %r %r' % (status, headers, answer))
    expect(port, 'POST', '/api/release', {'all': True}, 200, r'release all')
    host.wait_for(r'(?m)\] release all\r?$')
    ran = re.search(r'(?m)\] force SET_WORD = %d\r?$' % i, host.text())
    if bool(ran) != taken:
        fail('the command left unanswered (%s) %s' % (error, 'ran' if ran else 'did not run'))

    host.send('quit')
    rc = host.wait_end()
    if rc is None:
        fail('the program did not end after quit')
    if rc != 0:
        fail('exit code %d' % rc)
    print('http api: all checks passed')


if __name__ == '__main__':
    main()
