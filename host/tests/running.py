"""A program started by a test, its output (stdout and stderr together) collected as it comes,
so that a test waits on what the program printed, with a timeout, and never sleeps."""
import re
import subprocess
import threading


class Running:
    def __init__(self, command, cwd, timeout_s, preexec_fn=None, env=None, stdin=True):
        self.timeout_s = timeout_s
        self.proc = subprocess.Popen(command, cwd=cwd,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=preexec_fn, env=env)
        self._chunks = []
        self._ended = False
        self._grown = threading.Condition()
        self._reading = threading.Event()  # cleared: the output is left unread
        self._reading.set()
        threading.Thread(target=self._read, daemon=True).start()

    def _next_chunk(self):
        self._reading.wait()
        return self.proc.stdout.read1(4096)

    def _read(self):
        # A Windows program under Wine ends its lines with \r\n.
        for chunk in iter(self._next_chunk, b''):
            with self._grown:
                self._chunks.append(chunk.decode('utf-8', 'replace').replace('\r', ''))
                self._grown.notify_all()
        with self._grown:
            self._ended = True
            self._grown.notify_all()

    def text(self):
        with self._grown:
            return ''.join(self._chunks)

    def wait_until(self, predicate):
        """predicate(output) once the output satisfies it, or once the program ended or the
        timeout passed without that (then a false value)."""
        with self._grown:
            self._grown.wait_for(lambda: predicate(''.join(self._chunks)) or self._ended,
                                 self.timeout_s)
            return predicate(''.join(self._chunks))

    def wait_for(self, pattern):
        """The first match of pattern in the output, once it is printed; None when the program
        ends, or the timeout passes, without it."""
        return self.wait_until(lambda text: re.search(pattern, text))

    def pause_reading(self):
        """Leaves the output unread from the next chunk on, so that the pipe fills and the
        program's writes block: how a test makes a program's thread stuck."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def send(self, line):
        self.proc.stdin.write((line + '\n').encode())
        self.proc.stdin.flush()

    def wait_end(self):
        """The exit code, once the program has ended and all its output is read; None when it
        has not ended within the timeout."""
        try:
            rc = self.proc.wait(self.timeout_s)
        except subprocess.TimeoutExpired:
            return None
        with self._grown:
            self._grown.wait_for(lambda: self._ended, self.timeout_s)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
