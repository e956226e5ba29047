"""Helpers shared by the end-to-end tests of the tools."""
import os
import pty
import select
import signal
import time

import pytest


def assert_clean(output):
    """Fail on any sanitizer report in a program's output."""
    text = output.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in text, text
    assert "ERROR: LeakSanitizer" not in text, text
    assert "runtime error:" not in text, text


class Terminal:
    """A program on a pseudo-terminal, typed at as a person would."""

    def __init__(self, args, env, cwd=None, user=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # A person's terminal delivers ^C and ^\ even when the tests
                # were started in the background, where they are ignored.
                for sig in (signal.SIGINT, signal.SIGQUIT):
                    signal.signal(sig, signal.SIG_DFL)
                if cwd:
                    os.chdir(cwd)
                if user is not None:
                    os.setgid(user)
                    os.setuid(user)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.output = b""
        self.seen = 0

    def expect(self, text, timeout=30):
        text = text.encode()
        deadline = time.monotonic() + timeout
        while text not in self.output[self.seen:]:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.output!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                assert data, f"ended before {text!r}: {self.output!r}"
                self.output += data
        self.seen = self.output.index(text, self.seen) + len(text)

    def type(self, text):
        os.write(self.fd, text.encode())

    def finish(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"still running: {self.output!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                data = b""
            if not data:
                break
            self.output += data
        os.close(self.fd)
        _, status = os.waitpid(self.pid, 0)
        assert_clean(self.output)
        return os.waitstatus_to_exitcode(status), self.output.replace(b"\r\n", b"\n").decode()


def wait_in_read(pid, timeout=30):
    """Until the process waits for terminal input (read or ppoll), where a signal interrupts it."""
    numbers = {"x86_64": {"0", "271"}, "aarch64": {"63", "73"}}.get(os.uname().machine)
    if numbers is None:
        pytest.skip("no read system call number known for this machine")
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/syscall") as f:
            if f.read().split(" ", 1)[0] in numbers:
                return
        assert time.monotonic() < deadline, "never blocked reading"
        time.sleep(0.01)
