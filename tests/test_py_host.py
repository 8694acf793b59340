"""A real host for the Python bridge: loads the built library with ctypes, runs a Python thread
that evaluates each script the library hands out with eval() and returns the result's text,
while the main thread plays the PLC thread's part of each cycle on block records allocated here.

usage: test_py_host.py LIBRARY

A sanitizer build of the library needs its sanitizer runtime loaded before anything else, so
for one the script restarts the interpreter with that runtime preloaded.
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

LIBRARY = None

c_bool = ctypes.c_uint8


class BoolCell(ctypes.Structure):
    _fields_ = [("value", c_bool), ("flags", ctypes.c_uint8)]


class DintCell(ctypes.Structure):
    _fields_ = [("value", ctypes.c_int32), ("flags", ctypes.c_uint8)]


class StringCell(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int8), ("chars", ctypes.c_char * 126),
                ("flags", ctypes.c_uint8)]

    def text(self):
        return ctypes.string_at(ctypes.addressof(self) + 1, max(self.length, 0))

    def set(self, data):
        assert len(data) <= 126
        ctypes.memmove(ctypes.addressof(self) + 1, data, len(data))
        self.length = len(data)


# The record of PYTHON_EVAL and PYTHON_POLL, as the public header lays it out.
class PythonEval(ctypes.Structure):
    _fields_ = [("EN", BoolCell), ("ENO", BoolCell), ("TRIGGER", BoolCell),
                ("SCRIPT", StringCell), ("DONE", BoolCell), ("ANSWER", StringCell),
                ("PHASE", DintCell), ("EXCHANGE", StringCell), ("STAGED", StringCell),
                ("TRIGGER_PREV", BoolCell), ("REQUESTED", BoolCell)]


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.startPLC.argtypes = [ctypes.c_int, ctypes.c_void_p]
    lib.startPLC.restype = ctypes.c_int
    lib.stopPLC.restype = ctypes.c_int
    lib.PythonIterator.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.PythonIterator.restype = ctypes.c_char_p
    for name in ("PYTHON_EVAL_init__", "PYTHON_POLL_init__"):
        getattr(lib, name).argtypes = [ctypes.POINTER(PythonEval), c_bool]
    for name in ("PYTHON_EVAL_body__", "PYTHON_POLL_body__"):
        getattr(lib, name).argtypes = [ctypes.POINTER(PythonEval)]
    return lib


class PythonThread(threading.Thread):
    """The host's Python thread: PythonIterator in a loop, each script evaluated with eval()."""

    def __init__(self, lib):
        super().__init__()
        self.lib = lib
        self.served = []  # (script, record address) in the order handed out

    def run(self):
        answer = None
        while True:
            instance = ctypes.c_void_p()
            script = self.lib.PythonIterator(answer, ctypes.byref(instance))
            if script is None:
                return
            self.served.append((script, instance.value))
            try:
                result = eval(script.decode())
            except Exception as error:  # answered, so the test fails on the text, not a hang
                result = "error: %r" % error
            answer = None if result is None else str(result).encode()


class PythonHost(unittest.TestCase):
    def setUp(self):
        self.lib = load_library(LIBRARY)
        self.workdir = tempfile.TemporaryDirectory()  # the runtime keeps its retain file here
        self.previous_dir = os.getcwd()
        os.chdir(self.workdir.name)
        # The PLC thread's own cycles would compete with the ones played here: an hour's period
        # keeps it waiting until stopPLC, which wakes it for its final cycle.
        ctypes.c_uint64.in_dll(self.lib, "common_ticktime__").value = 3600 * 10**9
        self.assertEqual(self.lib.startPLC(0, None), 0)

    def tearDown(self):
        os.chdir(self.previous_dir)
        self.workdir.cleanup()

    def block(self, script, poll=False):
        record = PythonEval()
        (self.lib.PYTHON_POLL_init__ if poll else self.lib.PYTHON_EVAL_init__)(record, 0)
        record.SCRIPT.set(script)
        record.TRIGGER.value = 1
        return record

    def cycle(self, edge_blocks, poll_blocks):
        getattr(self.lib, "__retrieve_py_ext")()
        for record in edge_blocks:
            self.lib.PYTHON_EVAL_body__(record)
        for record in poll_blocks:
            self.lib.PYTHON_POLL_body__(record)
        getattr(self.lib, "__publish_py_ext")()

    def test_answers_reach_the_blocks_in_queue_order(self):
        scripts = [b"6*7", b"'x'*200", b"len('abc')", b"None", b"'q'*126"]
        edge = [self.block(s) for s in scripts]
        poll = self.block(b"'again'", poll=True)
        python = PythonThread(self.lib)
        python.start()

        poll_answers = 0
        while not all(r.DONE.value for r in edge) or poll_answers < 3:
            self.cycle(edge, [poll])
            if poll.DONE.value:
                poll_answers += 1
                self.assertEqual(poll.ANSWER.text(), b"again")
                if poll_answers == 3:
                    poll.TRIGGER.value = 0
            os.sched_yield()

        self.assertNotEqual(self.lib.stopPLC(), 0)  # releases the Python thread
        python.join()

        expected = [b"42", b"x" * 126, b"3", b"", b"q" * 126]
        self.assertEqual([r.ANSWER.text() for r in edge], expected)
        addresses = [ctypes.addressof(r) for r in edge]
        self.assertEqual(python.served[:len(edge)], list(zip(scripts, addresses)))
        repeats = python.served[len(edge):]
        self.assertGreaterEqual(len(repeats), 3)
        self.assertEqual(set(repeats), {(b"'again'", ctypes.addressof(poll))})


def sanitizer_runtimes(library):
    try:
        listing = subprocess.run(["ldd", library], capture_output=True, text=True,
                                 check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    return [line.split("=>")[1].split()[0] for line in listing.splitlines()
            if "=>" in line and re.search(r"lib(asan|ubsan|tsan)\.so", line)]


def restart_with_sanitizer_runtimes(library):
    runtimes = sanitizer_runtimes(library)
    if not runtimes or os.environ.get("KARVON_PY_HOST_PRELOADED"):
        return
    env = dict(os.environ, LD_PRELOAD=" ".join(runtimes), KARVON_PY_HOST_PRELOADED="1")
    # The interpreter's own memory at exit is not the library's to account for.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") +
                           " halt_on_error=1 suppressions=" + suppressions).lstrip()
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


if __name__ == "__main__":
    restart_with_sanitizer_runtimes(sys.argv[1])
    LIBRARY = sys.argv.pop(1)
    unittest.main()
