#!/usr/bin/env python3
"""http_port_in_use.py WORKDIR -- PROGRAM ARGS...: holds a loopback port, then runs PROGRAM ARGS
--http 127.0.0.1:PORT, which must refuse (exit 2, naming the address) before the PLC starts."""
import os
import re
import shutil
import socket
import subprocess
import sys

sep = sys.argv.index('--')
workdir = sys.argv[1]
shutil.rmtree(workdir, ignore_errors=True)
os.makedirs(workdir)
with socket.socket() as held:
    held.bind(('127.0.0.1', 0))
    held.listen(1)
    port = held.getsockname()[1]
    r = subprocess.run(sys.argv[sep + 1:] + ['--http', '127.0.0.1:%d' % port], cwd=workdir,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
out = r.stdout.decode('utf-8', 'replace')
if r.returncode != 2 or not re.search(r'--http: cannot listen on 127\.0\.0\.1:%d' % port, out) or 'PLC started' in out:
    sys.exit('expected exit 2 and the refusal, got %d:\n%s' % (r.returncode, out))
print('port in use: refused')
