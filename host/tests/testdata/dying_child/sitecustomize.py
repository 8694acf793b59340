# Makes the host's Python child end right after it has introduced itself: the child connects,
# sends its greeting, and the process exits with code 7 at the greeting's flush.
import os
import socket

_create_connection = socket.create_connection


class _EndsAfterGreeting:
    def __init__(self, f):
        self._f = f

    def write(self, data):
        return self._f.write(data)

    def flush(self):
        self._f.flush()
        os._exit(7)

    def __iter__(self):
        return iter(self._f)


class _Connection:
    def __init__(self, s):
        self._s = s

    def makefile(self, *args, **kwargs):
        return _EndsAfterGreeting(self._s.makefile(*args, **kwargs))


def create_connection(*args, **kwargs):
    return _Connection(_create_connection(*args, **kwargs))


if os.environ.get('KARVON_PY_TOKEN'):
    socket.create_connection = create_connection
