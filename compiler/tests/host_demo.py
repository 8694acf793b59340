#!/usr/bin/env python3
"""Runs karvon_host on a PLC library built from Structured Text, once per script, all in one
fresh working directory, so that a later run starts from the retain file an earlier one left.

host_demo.py WORKDIR SCRIPT... [EMULATOR] -- PROGRAM ARGS...

Each SCRIPT is one run of the program in the action language of host/tests/interact.py
(wait, seen, send, reject, ...); each run must end by itself (a 'send quit' at the end) with
exit code 0.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'host',
                                'tests'))
import interact  # noqa: E402


def main():
    sep = sys.argv.index('--')
    workdir = sys.argv[1]
    scripts = [a for a in sys.argv[2:sep] if a.endswith('.txt')]
    emulator = [a for a in sys.argv[2:sep] if a and not a.endswith('.txt')]
    command = emulator + sys.argv[sep + 1:]
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    for script in scripts:
        interact.run(workdir, script, command, 0)


main()
