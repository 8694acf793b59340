#!/usr/bin/env python3
"""The remote I/O of examples/io.st, simulated: a tank on a Modbus TCP device (pymodbus).

python3 examples/io_device.py [--port 1503] [-- COMMAND...]

Input register 0 is the tank's level in per mille; coil 0 is the pump, which fills it, coil 1
the drain valve. The tank loses a little every tenth of a second to its consumers. With a
COMMAND (e.g. the host), the device runs while it runs and ends with it; without one it runs
until Ctrl-C. Needs Debian's python3-pymodbus (run it with /usr/bin/python3).
"""
import argparse
import asyncio
import logging
import subprocess
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

# pymodbus logs a client's leaving as an error.
logging.getLogger('pymodbus').setLevel(logging.CRITICAL)

FILL, DRAIN, USE = 12, 25, 4  # per mille every tenth of a second


async def simulate(store):
    level = 400
    while True:
        pump, valve = store.getValues(1, 0, 2)
        level = max(0, min(1000, level + FILL * pump - DRAIN * valve - USE))
        store.setValues(4, 0, [level])
        await asyncio.sleep(0.1)


async def main(port, command):
    store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [0] * 8),
                               co=ModbusSequentialDataBlock(0, [0] * 8),
                               hr=ModbusSequentialDataBlock(0, [0] * 8),
                               ir=ModbusSequentialDataBlock(0, [0] * 8), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             address=('127.0.0.1', port), allow_reuse_address=True)
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    print('io_device: the tank on 127.0.0.1:%d' % port, file=sys.stderr, flush=True)
    tank = asyncio.create_task(simulate(store))
    if not command:
        await asyncio.gather(serving, tank)
        return 0
    child = await asyncio.create_subprocess_exec(*command)
    rc = await child.wait()
    tank.cancel()
    await server.shutdown()
    return rc


if __name__ == '__main__':
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--port', type=int, default=1503)
    p.add_argument('command', nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ['--'] else a.command
    try:
        sys.exit(asyncio.run(main(a.port, command)))
    except KeyboardInterrupt:
        sys.exit(130)
