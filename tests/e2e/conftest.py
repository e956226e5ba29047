"""Shared fixtures for the end-to-end tests.

The tests run the real binaries of a build tree: VK_BUILD_DIR names it
(the Makefile sets it to build/test); programs are in its bin/ directory
and loadable modules in its modules/ directory.
"""
import contextlib
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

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


@contextlib.contextmanager
def public_docroot(prefix, files):
    """A document root under /tmp that every child can read (a server started
    as root serves as an unprivileged user, who may not enter the test's own
    directories), holding files {relative name: bytes or text}; removed after."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))
    path.chmod(0o755)
    for name, data in files.items():
        target = path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.parent.chmod(0o755)
        if isinstance(data, bytes):
            target.write_bytes(data)
        else:
            target.write_text(data)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


# ---- a running server ----

SECURITY_MODULE = "LoadModule zir_uziza_module modules/zir_uziza.so\n"


def free_port():
    """A loopback port nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=20.0, what="the condition", interval=0.02):
    """Poll until condition() is true (returned), failing after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def port_accepts(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def process_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def children_of(pid):
    """Pids of the live children of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return sorted(found)


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


class RunningServer:
    """A velkord started on a server root; stop() ends it and checks that it
    ended cleanly."""

    def __init__(self, root, port, mode, args, pid_file="logs/velkord.pid"):
        self.root = root
        self.pid_file = root.path / pid_file
        self.port = port
        self.mode = mode
        self.pid = None
        self.process = None
        self.launch = None
        self.stopped = False
        command = [binary("velkord"), "-d", str(root.path), "-f", "conf/velkord.conf"]
        if mode in ("foreground", "attached"):
            # "attached": the process we start is the server, with args only.
            extra = ["-D", "FOREGROUND"] if mode == "foreground" else []
            self.process = subprocess.Popen(command + extra + list(args), env=root.env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        else:
            # A -k action that starts a server: the launcher returns at once.
            self.launch = Result(run(command + ["-k", mode] + list(args), env=root.env))
            assert self.launch.returncode == 0, self.launch
        self.pid = wait_until(self._started, what="the server to listen and write its pid file")

    @property
    def error_log(self):
        return self.root.path / "logs" / "error_log"

    def log_text(self):
        return self.error_log.read_text(errors="replace") if self.error_log.exists() else ""

    def _started(self):
        if self.process and self.process.poll() is not None:
            out, err = self.process.communicate()
            pytest.fail(f"velkord exited with {self.process.returncode} at start:\n"
                        f"{err.decode(errors='replace')}\n{self.log_text()}")
        try:
            pid = int(self.pid_file.read_text())
        except (OSError, ValueError):
            return None
        if self.process and pid != self.process.pid:
            return None
        return pid if port_accepts(self.port) else None

    def children(self):
        """The server's own children (processes running velkord)."""
        return [c for c in children_of(self.pid) if _exe(c) == _exe(self.pid)]

    def programs(self):
        """Other children: log programs."""
        return [c for c in children_of(self.pid) if _exe(c) != _exe(self.pid)]

    def wait_children(self, count, timeout=20.0):
        return wait_until(lambda: (lambda c: c if len(c) == count else None)(self.children()),
                          timeout=timeout, what=f"{count} children")

    def kill(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=30.0):
        """Wait for the parent to end; its exit status when we started it."""
        if self.process:
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pytest.fail(f"velkord (pid {self.pid}) did not stop:\n{self.log_text()}")
            return self.process.returncode
        wait_until(lambda: not process_alive(self.pid), timeout=timeout,
                   what=f"velkord (pid {self.pid}) to stop")
        return None

    def check_clean(self):
        """No sanitizer report from the parent, the children or log programs."""
        texts = [self.log_text()]
        if self.process:
            out, err = self.process.communicate()
            texts += [out.decode(errors="replace"), err.decode(errors="replace")]
        if self.launch:
            texts += [self.launch.stdout, self.launch.stderr]
        for text in texts:
            assert_no_sanitizer_report(text)

    def stop(self, sig=signal.SIGTERM):
        """Stop with sig and require a clean end: exit status 0, no process
        left, the pid file gone, no sanitizer report."""
        if self.stopped:
            return
        self.stopped = True
        children = self.children()
        if process_alive(self.pid):
            os.kill(self.pid, sig)
        status = self.wait_exit()
        if status is not None:
            assert status == 0, f"velkord exited with {status}:\n{self.log_text()}"
        for child in children:
            wait_until(lambda: not process_alive(child), what=f"child {child} to end")
        assert not self.pid_file.exists(), "the pid file outlived the server"
        self.check_clean()

    def abandon(self):
        """For a test that ended the server itself: reap and check reports."""
        self.stopped = True
        if self.process:
            self.process.wait(timeout=30)
        self.check_clean()


# A configuration without ServerName makes the server look the host's name
# up and say so (VQ00558) at every start; tests that compare what start-up
# prints name the server.
NAMED = "ServerName localhost\n"


# Unset, the children follow the processor count; the tests count on
# three (and so on the process settings that follow from three).
THREE_CHILDREN = "StartServers 3\n"


def server_conf(port, extra=""):
    """A configuration that serves on 127.0.0.1:port."""
    return (SECURITY_MODULE + f"Listen 127.0.0.1:{port}\n" + "ErrorLog logs/error_log\n"
            "LogLevel info\n" + extra + ("" if "ServerName" in extra else NAMED)
            + ("" if "StartServers" in extra else THREE_CHILDREN))


@pytest.fixture
def running_server(server_root):
    """Start velkord on a fresh root: start(extra_conf="", mode="foreground",
    args=(), port=None, conf=None) writes a configuration that listens on a
    free 127.0.0.1 port (conf replaces it whole), starts the server (mode
    "foreground": -D FOREGROUND; "attached": only args; a -k action such as
    "start": the daemon), waits until the port accepts and the pid file
    names the parent, and returns a RunningServer (root, port, pid).
    pid_file names the PidFile when the configuration moves it. Servers still
    running at the end are stopped and must end cleanly."""
    started = []

    def start(extra_conf="", mode="foreground", args=(), port=None, conf=None,
              pid_file="logs/velkord.pid"):
        port = port or free_port()
        server_root.write_conf(conf if conf is not None else server_conf(port, extra_conf))
        server = RunningServer(server_root, port, mode, args, pid_file)
        started.append(server)
        return server

    try:
        yield start
        for server in started:
            if not server.stopped:
                server.stop()
    finally:
        # Whatever a failed test left behind does not outlive it.
        for server in started:
            for pid in [server.pid] + (children_of(server.pid) if server.pid else []):
                if pid and process_alive(pid):
                    os.kill(pid, signal.SIGKILL)
            if server.process and server.process.poll() is None:
                server.process.wait(timeout=30)
