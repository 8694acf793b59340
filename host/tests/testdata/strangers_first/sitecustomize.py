# Other programs reach the host's Python port before its child does: one guesses a token, one
# sends something else, one connects and leaves, one connects and says nothing. Then the child
# connects as usual and must be the one the host talks to. The child also checks that its token
# is 128 bits of hexadecimal text (exit code 9 otherwise).
import os
import re
import socket

_create_connection = socket.create_connection
_held = []


def create_connection(address, *args, **kwargs):
    for hello in (b'KARVON ' + b'0' * 32 + b'\n', b'GET / HTTP/1.1\r\n\r\n', None):
        s = _create_connection(address)
        if hello is not None:
            s.sendall(hello)
        s.close()
    _held.append(_create_connection(address))  # silent, kept open
    return _create_connection(address, *args, **kwargs)


token = os.environ.get('KARVON_PY_TOKEN')
if token is not None:
    if not re.fullmatch('[0-9a-f]{32}', token):
        os._exit(9)
    socket.create_connection = create_connection
