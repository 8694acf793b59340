#!/usr/bin/env python3
"""A remote I/O device for the I/O tests: a pymodbus TCP server on loopback.

io_device.py [--port N] [--level V]

Prints "port N" once it listens (N is a free port unless given). Input registers 0 and 1 hold a
32-bit counter, low word first, that advances at every read with both words equal (k * 65537):
a value put together from two reads has unequal words. Input register 2 is V, the level. Coils
and holding registers keep what the host writes; after each write of coils it prints
"coils [C0, C1]". Runs until killed or its standard input ends.
"""
import argparse
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

# pymodbus logs a client's leaving as an error.
logging.getLogger('pymodbus').setLevel(logging.CRITICAL)


class Counting(ModbusSequentialDataBlock):
    """Input registers whose first two advance together at every read."""

    def __init__(self, level):
        super().__init__(0, [0] * 16)
        self.count = 0
        self.values[2] = level

    def getValues(self, address, count=1):
        self.count = (self.count + 1) & 0xFFFF
        self.values[0] = self.values[1] = self.count
        return super().getValues(address, count)


class Coils(ModbusSequentialDataBlock):
    """Coils that say what they hold after every write: "coils [PUMP, VALVE]"."""

    def setValues(self, address, values):
        super().setValues(address, values)
        print('coils %s' % [int(v) for v in self.values[:2]], flush=True)


async def serve(port, level):
    store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [0] * 16),
                               co=Coils(0, [0] * 16),
                               hr=ModbusSequentialDataBlock(0, [0] * 16),
                               ir=Counting(level), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             address=('127.0.0.1', port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print('port %d' % server.server.sockets[0].getsockname()[1], flush=True)
    await task


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--level', type=int, default=0)
    a = p.parse_args()
    # The test ends the device by killing it or by closing its input.
    watcher = threading.Thread(target=sys.stdin.read, daemon=True)
    watcher.start()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.create_task(serve(a.port, a.level))
    loop.run_until_complete(asyncio.wait([server, loop.run_in_executor(None, watcher.join)],
                                         return_when=asyncio.FIRST_COMPLETED))


if __name__ == '__main__':
    main()
