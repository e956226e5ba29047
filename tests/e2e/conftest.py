"""Shared fixtures for the end-to-end tests.

The tests run the real binaries of a build tree: VK_BUILD_DIR names it
(the Makefile sets it to build/test); programs are in its bin/ directory
and loadable modules in its modules/ directory.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VK_BUILD_DIR", REPO / "build" / "test"))
BIN_DIR = BUILD_DIR / "bin"
MODULES_DIR = BUILD_DIR / "modules"

# What a sanitized binary prints when it finds a fault.
SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")


def binary(name):
    """Path of a built program; a test whose program is not built fails."""
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def run(args, input=None, env=None, timeout=30, cwd=None):
    """Run a program to completion and return the CompletedProcess (bytes)."""
    if isinstance(input, str):
        input = input.encode()
    return subprocess.run(args, input=input, capture_output=True, env=env,
                          timeout=timeout, cwd=cwd)


def assert_no_sanitizer_report(text):
    """Fail the test when a sanitizer reported anything."""
    match = SANITIZER_REPORT.search(text)
    if match:
        pytest.fail("sanitizer report:\n" + text[max(0, match.start() - 200):])


def _sanitizer_env():
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


@pytest.fixture
def sanitizer_env():
    """Environment for sanitized binaries: fail loudly on any report."""
    return _sanitizer_env()


class Result:
    """The outcome of one velkord run, as text."""

    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout.decode(errors="replace")
        self.stderr = completed.stderr.decode(errors="replace")

    @property
    def stdout_lines(self):
        return self.stdout.splitlines()

    @property
    def stderr_lines(self):
        return self.stderr.splitlines()

    def __repr__(self):
        return (f"<velkord exit {self.returncode}\n--- stdout\n{self.stdout}"
                f"--- stderr\n{self.stderr}>")


class ServerRoot:
    """A fresh server root: conf/, htdocs/, logs/ and modules/ (a link to the
    build's modules). Configuration files are written into conf/, and
    velkord runs as `velkord -d ROOT -f conf/NAME ARGS`."""

    def __init__(self, path, env):
        self.path = pathlib.Path(path)
        self.env = env
        for sub in ("conf", "htdocs", "logs"):
            (self.path / sub).mkdir(parents=True, exist_ok=True)
        modules = self.path / "modules"
        if not modules.exists():
            modules.symlink_to(MODULES_DIR, target_is_directory=True)

    def write(self, relative, text):
        """Write a file below the root (directories made as needed)."""
        target = self.path / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            target.write_bytes(text)
        else:
            target.write_text(text)
        return target

    def write_conf(self, text, name="velkord.conf"):
        return self.write(pathlib.Path("conf") / name, text)

    def copy_shipped_conf(self):
        """The repository's conf/ and htdocs/, as an installation has them."""
        shutil.copytree(REPO / "conf", self.path / "conf", dirs_exist_ok=True)
        shutil.copytree(REPO / "htdocs", self.path / "htdocs", dirs_exist_ok=True)

    def velkord(self, *args, conf="velkord.conf", env=None, timeout=30):
        """Run velkord on this root to completion. conf=None leaves out -f."""
        command = [binary("velkord"), "-d", str(self.path)]
        if conf is not None:
            command += ["-f", f"conf/{conf}"]
        command += [str(a) for a in args]
        result = Result(run(command, env=env or self.env, timeout=timeout))
        assert_no_sanitizer_report(result.stderr)
        # Once the error log is open, standard error is that log.
        error_log = self.path / "logs" / "error_log"
        if error_log.exists():
            assert_no_sanitizer_report(error_log.read_text(errors="replace"))
        return result


@pytest.fixture
def server_root(tmp_path, sanitizer_env):
    """A fresh server root under the test's temporary directory."""
    return ServerRoot(tmp_path / "root", sanitizer_env)


@pytest.fixture
def short_server_root(sanitizer_env):
    """A server root with a short absolute path (for tests whose messages
    repeat the path many times)."""
    path = tempfile.mkdtemp(prefix="vk", dir="/tmp")
    try:
        yield ServerRoot(path, sanitizer_env)
    finally:
        shutil.rmtree(path, ignore_errors=True)
