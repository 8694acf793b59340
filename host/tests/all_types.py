#!/usr/bin/env python3
"""Every elementary type and an enumeration through the host, on a real compiled program
(testdata/all_types.st: each X_ variable beside what the program makes of it, Y_).

all_types.py WORKDIR -- PROGRAM --library LIB --vars VARS

Each type's value is written four ways (--force on the command line, a scenario's set step,
a set command on standard input, a force through the JSON API) and read back as the console
prints it, as the API gives it (text, JSON value, plot, kind) and as both recordings hold it,
beside what the program computed from it. Then the refusals: each through the command line,
standard input and the API, with its reason, changing nothing.
"""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_api  # noqa: E402
from http_api import Host, events_until, request, variable  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT_S = 120

# Per type: the suffix of its variables, the type and kind the API names, then the values
# written: on the command line, by the scenario and on standard input as (typed, X shown,
# Y shown); through the API as (JSON value, X shown, Y shown, X's JSON value, X's plot).
CASES = [
    ('BOOL', 'BOOL', 'bool', ('TRUE', 'TRUE', 'FALSE'), ('0', 'FALSE', 'TRUE'),
     ('true', 'TRUE', 'FALSE'), (False, 'FALSE', 'TRUE', 'FALSE', 0)),
    ('SINT', 'SINT', 'signed', ('-5', '-5', '-4'), ('SINT#16#7E', '126', '127'),
     ('-128', '-128', '-127'), (-100, '-100', '-99', -100, -100)),
    ('INT', 'INT', 'signed', ('-1', '-1', '0'), ('32_000', '32000', '32001'),
     ('16#7FFE', '32766', '32767'), (-32768, '-32768', '-32767', -32768, -32768)),
    ('DINT', 'DINT', 'signed', ('-2147483648', '-2147483648', '-2147483647'),
     ('2147483646', '2147483646', '2147483647'), ('-7', '-7', '-6'),
     (100000, '100000', '100001', 100000, 100000)),
    # Beyond 2^53 an integer's JSON value is its text.
    ('LINT', 'LINT', 'signed', ('-9007199254740993', '-9007199254740993', '-9007199254740992'),
     ('9223372036854775806', '9223372036854775806', '9223372036854775807'), ('-1', '-1', '0'),
     ('9007199254740995', '9007199254740995', '9007199254740996', '9007199254740995',
      9007199254740995)),
    ('USINT', 'USINT', 'unsigned', ('254', '254', '255'), ('16#10', '16', '17'), ('0', '0', '1'),
     (200, '200', '201', 200, 200)),
    ('UINT', 'UINT', 'unsigned', ('65534', '65534', '65535'), ('2#1_0000', '16', '17'),
     ('1000', '1000', '1001'), (65000, '65000', '65001', 65000, 65000)),
    ('UDINT', 'UDINT', 'unsigned', ('4294967294', '4294967294', '4294967295'),
     ('8#777', '511', '512'), ('7', '7', '8'),
     (3000000000, '3000000000', '3000000001', 3000000000, 3000000000)),
    ('ULINT', 'ULINT', 'unsigned',
     ('18446744073709551614', '18446744073709551614', '18446744073709551615'),
     ('9007199254740992', '9007199254740992', '9007199254740993'), ('0', '0', '1'),
     ('18446744073709551000', '18446744073709551000', '18446744073709551001',
      '18446744073709551000', 18446744073709551000)),
    ('BYTE', 'BYTE', 'bits', ('16#0F', '15', '240'), ('2#1010_1010', '170', '85'),
     ('255', '255', '0'), (1, '1', '254', 1, 1)),
    ('WORD', 'WORD', 'bits', ('16#00FF', '255', '65280'), ('0', '0', '65535'),
     ('16#F0F0', '61680', '3855'), (65535, '65535', '0', 65535, 65535)),
    ('DWORD', 'DWORD', 'bits', ('16#FFFF0000', '4294901760', '65535'), ('1', '1', '4294967294'),
     ('16#DEAD_BEEF', '3735928559', '559038736'), (0, '0', '4294967295', 0, 0)),
    ('LWORD', 'LWORD', 'bits', ('16#FFFF_FFFF_FFFF_FFFF', '18446744073709551615', '0'),
     ('1', '1', '18446744073709551614'),
     ('16#8000_0000_0000_0000', '9223372036854775808', '9223372036854775807'),
     (5, '5', '18446744073709551610', 5, 5)),
    ('REAL', 'REAL', 'real', ('12.5', '12.5', '25.0'), ('0.1', '0.1', '0.2'),
     ('-2.5e3', '-2500.0', '-5000.0'), (1.1, '1.1', '2.2', 1.1, 1.1)),
    ('LREAL', 'LREAL', 'real', ('0.1', '0.1', '0.2'), ('1e300', '1e+300', '2e+300'),
     ('-0.5', '-0.5', '-1.0'), (3e-05, '3e-05', '6e-05', 3e-05, 3e-05)),
    ('TIME', 'TIME', 'time', ('T#1h2m3s4ms', 'T#1h2m3s4ms', 'T#1h2m4s4ms'),
     ('T#-1.5s', 'T#-1s500ms', 'T#-500ms'), ('T#250us', 'T#250us', 'T#1s250us'),
     ('T#2d', 'T#2d', 'T#2d1s', 'T#2d', 172800000)),
    ('DATE', 'DATE', 'date', ('D#2024-01-31', 'D#2024-01-31', 'T#30d'),
     ('DATE#2024-03-01', 'D#2024-03-01', 'T#60d'), ('d#2023-12-31', 'D#2023-12-31', 'T#-1d'),
     ('D#2024-01-02', 'D#2024-01-02', 'T#1d', 'D#2024-01-02', 1704153600000)),
    ('TOD', 'TIME_OF_DAY', 'tod', ('TOD#12:30:00.5', 'TOD#12:30:00.5', 'TOD#12:31:00.5'),
     ('TOD#00:00:01', 'TOD#00:00:01', 'TOD#00:01:01'),
     ('TIME_OF_DAY#08:15:30.25', 'TOD#08:15:30.25', 'TOD#08:16:30.25'),
     ('TOD#23:00:00', 'TOD#23:00:00', 'TOD#23:01:00', 'TOD#23:00:00', 82800000)),
    ('DT', 'DATE_AND_TIME', 'dt',
     ('DT#2024-01-31-12:30:00.5', 'DT#2024-01-31-12:30:00.5', 'DT#2024-01-31-13:30:00.5'),
     ('DT#2023-12-31-23:30:00', 'DT#2023-12-31-23:30:00', 'DT#2024-01-01-00:30:00'),
     ('DATE_AND_TIME#1969-12-31-23:59:59', 'DT#1969-12-31-23:59:59', 'DT#1970-01-01-00:59:59'),
     ('DT#2000-02-29-00:00:00', 'DT#2000-02-29-00:00:00', 'DT#2000-02-29-01:00:00',
      'DT#2000-02-29-00:00:00', 951782400000)),
    ('STRING', 'STRING', 'string', ("'it$'s'", "'it$'s'", "'it$'s!'"),
     ("'two words'", "'two words'", "'two words!'"), ("'$41$N'", "'A$0A'", "'A$0A!'"),
     ("'api'", "'api'", "'api!'", "'api'", None)),
    ('MODE', 'MODE', 'enum', ('LOW', 'LOW', 'HIGH'), ('MODE#HIGH', 'HIGH', 'OFF'),
     ('0', 'OFF', 'LOW'), (2, 'HIGH', 'OFF', 'HIGH', 2)),
]

# Values that do not fit, the reason each is refused for, and how each way of writing says it.
REFUSALS = [
    ('BOOL', 'maybe', 'not a BOOL'),
    ('SINT', '128', r'out of range -128\.\.127'),
    ('USINT', '-1', r'out of range 0\.\.255'),
    ('WORD', '65536', r'out of range 0\.\.65535'),
    ('LINT', '9223372036854775808', r'out of range -9223372036854775808\.\.9223372036854775807'),
    ('REAL', 'nan', r'not a number \(decimal or exponent form'),
    ('REAL', '1e39', 'out of range for a REAL'),
    ('LREAL', 'inf', 'not a number'),
    ('TIME', '1500', r'not a TIME \(T#1h2m3s4ms'),
    ('TIME', 'T#0.5ns', 'finer than a nanosecond'),
    ('DATE', 'D#2023-02-29', 'no such day'),
    ('TOD', 'TOD#24:00:00', 'no such time of day'),
    ('DT', 'DT#2024-01-31', 'not a DATE_AND_TIME'),
    ('STRING', "'abc", 'quoted text must end in a quote'),
    ('MODE', 'MEDIUM', r'not a MODE \(OFF, LOW, HIGH, or its index 0\.\.2\)'),
    ('MODE', '3', 'not a MODE'),
]
API_REFUSALS = [
    ('TIME', 1500, r"value: give T0\.X_TIME's TIME as its IEC text in a string"),
    ('INT', True, r"value: give T0\.X_INT's INT as its IEC text in a string"),
    ('UINT', 70000, r'out of range 0\.\.65535'),
    ('REAL', 1e39, 'out of range for a REAL'),
]


def x(suffix):
    return 'T0.X_' + suffix


def y(suffix):
    return 'T0.Y_' + suffix


def type_of(suffix):
    return next(c[1] for c in CASES if c[0] == suffix)


def fail(why, output=''):
    sys.exit('%s\n--- output:\n%s' % (why, output))


def check_recording(workdir, output, recording):
    """The recording holds, buffer by buffer, what the program printed."""
    with open(os.path.join(workdir, 'output.txt'), 'w') as f:
        f.write(output)
    r = subprocess.run([sys.executable, os.path.join(HERE, 'check_record.py'),
                        os.path.join(workdir, 'output.txt'), os.path.join(workdir, recording)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail('the recording %s does not agree: %s%s' % (recording, r.stdout, r.stderr), output)


def last_buffer(path):
    """name -> value of the recording's last buffer (CSV: the IEC text; JSONL: the JSON value)."""
    with open(path, newline='') as f:
        if path.endswith('.csv'):
            import csv
            rows = list(csv.reader(f))
            names = [re.sub(r' \(.*\)$', '', h) for h in rows[0][4:]]
            types = [re.sub(r'^.* \((.*)\)$', r'\1', h) for h in rows[0][4:]]
            last = [r for r in rows if r[0] == 'buffer'][-1]
            return dict(zip(names, last[4:])), dict(zip(names, types))
        lines = [json.loads(line) for line in f]
    header = {v['name']: (v['type'], v['kind']) for v in lines[0]['variables']}
    return [r for r in lines if r['kind'] == 'buffer'][-1]['values'], header


def forced_and_scenario(workdir, command):
    """--force writes the first values; the scenario checks them, then sets the second."""
    os.makedirs(workdir)
    lines = []
    for suffix, _, _, cli, scen, _, _ in CASES:
        lines += ['at 3 expect %s=%s' % (x(suffix), cli[1]), 'at 3 expect %s=%s' % (y(suffix), cli[2])]
    lines.append('at 3 release all')
    lines += ['at 3 set %s=%s' % (x(suffix), scen[0]) for suffix, *_, scen, _, _ in CASES]
    for suffix, _, _, _, scen, _, _ in CASES:
        lines += ['at 9 expect %s=%s' % (x(suffix), scen[1]), 'at 9 expect %s=%s' % (y(suffix), scen[2])]
    lines.append('at 9 stop')
    with open(os.path.join(workdir, 'types.scenario'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    forces = []
    for suffix, _, _, cli, _, _, _ in CASES:
        forces += ['--force', '%s=%s' % (x(suffix), cli[0])]
    run = subprocess.run(command + ['--tick-ms', '5', '--display', 'lines', '--record', 'run.csv',
                                    '--scenario', 'types.scenario'] + forces,
                         cwd=workdir, capture_output=True, timeout=TIMEOUT_S)
    output = run.stdout.decode('utf-8', 'replace').replace('\r', '')
    shown = output + run.stderr.decode('utf-8', 'replace').replace('\r', '')
    expected = 4 * len(CASES)
    if run.returncode != 0 or not re.search(r'expectations +%d passed, 0 failed' % expected, output):
        fail('the forced run: exit code %d, not %d expectations passed' % (run.returncode, expected), shown)
    # As printed: each variable's last line shows the scenario's value.
    for suffix, _, _, _, scen, _, _ in CASES:
        for name, text in ((x(suffix), scen[1]), (y(suffix), scen[2])):
            printed = re.findall(r'^\[tick \d+\] %s = (.*?)(?: \(forced\))?$' % re.escape(name), output, re.M)
            if not printed or printed[-1] != text:
                fail('%s printed as %r, expected %r last' % (name, printed[-1:], text), shown)
    check_recording(workdir, output, 'run.csv')
    values, types = last_buffer(os.path.join(workdir, 'run.csv'))
    for suffix, iec, _, _, scen, _, _ in CASES:
        if values[x(suffix)] != scen[1] or values[y(suffix)] != scen[2] or types[x(suffix)] != iec:
            fail('run.csv: %s = %r (%s), %s = %r' % (x(suffix), values[x(suffix)], types[x(suffix)],
                                                    y(suffix), values[y(suffix)]), shown)
    # A refusal on the command line, or in a scenario, stops the run before it starts.
    for n, (suffix, typed, why) in enumerate(REFUSALS[:6]):
        if n % 2 == 0:
            where, args = '', ['--no-scenario', '--force', '%s=%s' % (x(suffix), typed)]
        else:
            with open(os.path.join(workdir, 'bad.scenario'), 'w') as f:
                f.write('at 1 set %s=%s\n' % (x(suffix), typed))
            where, args = r'bad\.scenario:1: ', ['--scenario', 'bad.scenario']
        r = subprocess.run(command + args, cwd=workdir, capture_output=True, text=True,
                           timeout=TIMEOUT_S)
        message = r"%sbad value '%s' for %s \(%s\): %s" % (where, re.escape(typed), re.escape(x(suffix)),
                                                           type_of(suffix), why)
        if r.returncode != 2 or not re.search(message, r.stderr) or 'PLC started' in r.stdout:
            fail('%s: exit code %d, not /%s/' % (' '.join(args), r.returncode, message),
                 r.stdout + r.stderr)


def state_shows(event, values):
    """Whether every (name, text) of `values` is what the event shows, nothing forced."""
    return all(variable(event, n)['text'] == t and not variable(event, n)['forced'] for n, t in values)


def stdin_and_api(workdir, command):
    global_host = Host(workdir, command + ['--http', '127.0.0.1:0', '--no-scenario', '--tick-ms', '10',
                                           '--display', 'lines', '--record', 'run.jsonl'])
    http_api.host = global_host
    m = global_host.wait_for(r'web workbench at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})')
    port, http_api.TOKEN = int(m.group(1)), m.group(2)
    # The API names each variable's type and kind, and which cells are a block's own.
    rows = events_until(port, lambda e: e['variables'] and variable(e, x('BOOL'))['text'] == 'FALSE',
                        'the first values')
    for suffix, iec, kind, *_ in CASES:
        v = variable(rows, x(suffix))
        if (v['type'], v['kind'], v['inner']) != (iec, kind, False):
            http_api.fail('/api/variables: %r' % v)
    if not variable(rows, 'T0.DELAY.EN')['inner'] or variable(rows, 'T0.DELAY.Q')['inner'] or \
            not variable(rows, 'T0.DELAY.RUNNING')['inner']:
        http_api.fail('/api/variables: the inner cells of T0.DELAY')

    # Standard input: a set each, released once it settled; the program's value beside it.
    for suffix, _, _, _, _, typed, _ in CASES:
        global_host.proc.stdin.write(('set %s %s\n' % (x(suffix), typed[0])).encode())
    global_host.proc.stdin.flush()
    stdin_state = [(x(c[0]), c[5][1]) for c in CASES] + [(y(c[0]), c[5][2]) for c in CASES]
    events_until(port, lambda e: state_shows(e, stdin_state), 'the values set on standard input')
    for suffix, _, _, _, _, typed, _ in CASES:
        global_host.wait_for(r'\] %s = %s\r?\n' % (re.escape(x(suffix)), re.escape(typed[1])))

    # The API: a force each, as a JSON number where the type's value is one.
    for suffix, _, _, _, _, _, api in CASES:
        http_api.expect(port, 'POST', '/api/force', {'name': x(suffix), 'value': api[0]}, 200,
                        r'^\[tick \d+\] force %s = %s$' % (re.escape(x(suffix)), re.escape(api[1])))

    def api_shows(e):
        return all(variable(e, x(s))['forced'] and variable(e, x(s))['text'] == a[1] and
                   variable(e, y(s))['text'] == a[2] for s, *_, a in CASES)
    event = events_until(port, api_shows, 'the values forced through the API')
    for suffix, _, _, _, _, _, api in CASES:
        v = variable(event, x(suffix))
        if v['value'] != api[3] or v['plot'] != api[4]:
            http_api.fail('%s: value %r, plot %r; expected %r, %r' % (x(suffix), v['value'], v['plot'],
                                                                      api[3], api[4]))

    # Refusals change nothing: everything stays as forced.
    for suffix, typed, why in REFUSALS:
        global_host.proc.stdin.write(('force %s %s\n' % (x(suffix), typed)).encode())
        global_host.proc.stdin.flush()
        global_host.wait_for(r"force %s %s: bad value '%s' for %s \(%s\): %s" % (
            re.escape(x(suffix)), re.escape(typed), re.escape(typed), re.escape(x(suffix)),
            type_of(suffix), why))
        http_api.expect(port, 'POST', '/api/set', {'name': x(suffix), 'value': typed}, 400,
                        r"^bad value '%s' for %s \(%s\): %s" % (re.escape(typed), re.escape(x(suffix)),
                                                               type_of(suffix), why))
    for suffix, value, why in API_REFUSALS:
        http_api.expect(port, 'POST', '/api/force', {'name': x(suffix), 'value': value}, 400, why)
    status, rows = request(port, 'GET', '/api/variables')
    for suffix, *_, api in CASES:
        v = variable(rows, x(suffix))
        if not v['forced'] or v['text'] != api[1]:
            http_api.fail('after the refusals %s is %r' % (x(suffix), v))

    global_host.proc.stdin.write(b'quit\n')
    global_host.proc.stdin.flush()
    try:
        rc = global_host.proc.wait(TIMEOUT_S)
    except subprocess.TimeoutExpired:
        http_api.fail('the program did not end after quit')
    output = global_host.text().replace('\r', '')
    if rc != 0:
        fail('exit code %d' % rc, output)
    # The JSON recording: the JSON values, buffer by buffer as printed, and its header's types.
    check_recording(workdir, output, 'run.jsonl')
    values, header = last_buffer(os.path.join(workdir, 'run.jsonl'))
    for suffix, iec, kind, *_, api in CASES:
        if values[x(suffix)] != api[3] or header[x(suffix)] != (iec, kind):
            fail('run.jsonl: %s = %r, %r' % (x(suffix), values[x(suffix)], header[x(suffix)]), output)


def main():
    sep = sys.argv.index('--')
    workdir = sys.argv[1]
    command = sys.argv[sep + 1:]
    shutil.rmtree(workdir, ignore_errors=True)
    forced_and_scenario(os.path.join(workdir, 'forced'), command)
    stdin_and_api(os.path.join(workdir, 'live'), command)
    print('all types: %d types written four ways, %d refusals' % (len(CASES), len(REFUSALS)))


if __name__ == '__main__':
    main()
