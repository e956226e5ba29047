"""vkspawn: a listening socket handed to detached application processes.

The test process makes itself a child subreaper while vkspawn runs, so that
the detached starter and the applications become its children: it can then
wait for them, see their exit statuses, and be sure none is left behind.
"""
import ctypes
import errno
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import binary, run

PR_SET_CHILD_SUBREAPER = 36
DEADLINE = 15.0

USAGE = ("usage: vkspawn -c <command> -p <port> [-i <interface> -N <num>]\n\n"
         "If an interface is not specified, any available will be used.\n")

# Accepts on its standard input (the listening socket) and answers every
# connection with its pid and what it read. Announces itself with a file
# holding its pid, parent, argument vector and descriptors.
ECHO_APP = '''#!{python}
import json, os, socket, sys
info = {{"pid": os.getpid(), "argv": sys.argv,
        "fd0": os.readlink("/proc/self/fd/0"),
        "fd1": os.readlink("/proc/self/fd/1"),
        "sid": os.getsid(0)}}
path = os.path.join(os.environ["ECHO_DIR"], "%d" % os.getpid())
with open(path + ".tmp", "w") as f:
    json.dump(info, f)
os.rename(path + ".tmp", path + ".json")
listener = socket.socket(fileno=0)
while True:
    conn, _ = listener.accept()
    data = conn.recv(1024)
    conn.sendall(b"%d:" % os.getpid() + data)
    conn.close()
'''


def set_subreaper(on):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        pytest.skip("cannot become a child subreaper: %s" % os.strerror(ctypes.get_errno()))


def reap_all(expected=None):
    """Wait (bounded) for children to exit; returns {pid: wait status} of the
    ones reaped. With expected, waits until that many have been reaped."""
    reaped = {}
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid:
            reaped[pid] = status
            if expected is not None and len(reaped) >= expected:
                break
        else:
            if expected is None:
                break
            time.sleep(0.02)
    return reaped


@pytest.fixture
def spawn_env(tmp_path):
    """Environment for vkspawn runs; afterwards every application is killed
    by pid and every child reaped."""
    echo_dir = tmp_path / "echo"
    echo_dir.mkdir()
    set_subreaper(True)
    env = dict(os.environ, ECHO_DIR=str(echo_dir))
    state = {"env": env, "dir": echo_dir}
    try:
        yield state
    finally:
        pids = [int(p.stem) for p in echo_dir.glob("*.json")]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        left = set(pids)
        end = time.monotonic() + DEADLINE
        while left and time.monotonic() < end:
            for pid in list(left):
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done = pid
                if done:
                    left.discard(pid)
            if left:
                time.sleep(0.02)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        reap_all()
        set_subreaper(False)


def echo_app(tmp_path, name="echo.py", body=None):
    path = tmp_path / name
    path.write_text(body if body is not None else ECHO_APP.format(python=sys.executable))
    path.chmod(0o755)
    return str(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vkspawn(args, env):
    proc = run([binary("vkspawn")] + args, env=env)
    err = proc.stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err
    return proc


def wait_for_apps(echo_dir, count):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        found = sorted(echo_dir.glob("*.json"))
        if len(found) >= count:
            return [json.loads(p.read_text()) for p in found]
        time.sleep(0.02)
    pytest.fail(f"{count} applications did not start")


def listening_inodes(port):
    """Socket inodes in the LISTEN state on port (IPv4 and IPv6 tables)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def ask(address, port, message):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(DEADLINE)
        s.connect((address, port))
        s.sendall(message)
        reply = b""
        while True:
            chunk = s.recv(1024)
            if not chunk:
                return reply
            reply += chunk


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("form", ["-c", "--"])
def test_three_children_share_one_socket(tmp_path, spawn_env, form):
    app = echo_app(tmp_path)
    port = free_port()
    command = ["-c", app] if form == "-c" else ["--", app, "one", "two"]
    proc = vkspawn(["-N", "3", "-p", str(port)] + command, spawn_env["env"])
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")

    apps = wait_for_apps(spawn_env["dir"], 3)
    # The starter detached and exited; only the applications remain.
    pids = {a["pid"] for a in apps}
    starters = reap_all(expected=1)
    assert len(starters) == 1 and not pids & set(starters)
    assert list(starters.values()) == [0]

    expected_argv = [app] if form == "-c" else [app, "one", "two"]
    inode = listening_inodes(port)
    assert len(inode) == 1
    for a in apps:
        assert a["argv"] == expected_argv
        assert a["fd0"] == "socket:[%s]" % next(iter(inode))
        assert a["fd1"] == "/dev/null"
        assert a["sid"] != os.getsid(0)
    assert len({a["sid"] for a in apps}) == 1

    # Without -i every local address of the family accepts.
    addresses = ["127.0.0.1"] + (["::1"] if has_ipv6_loopback() else [])
    for address in addresses:
        reply = ask(address, port, b"hello")
        pid, _, data = reply.partition(b":")
        assert data == b"hello" and int(pid) in pids, reply


@pytest.mark.parametrize("closed", [0, 1])
def test_started_with_a_standard_descriptor_closed(tmp_path, spawn_env, closed):
    # The socket must not take the closed slot, where detaching would put
    # /dev/null over it.
    port = free_port()
    proc = subprocess.run([binary("vkspawn"), "-i", "127.0.0.1", "-p", str(port),
                           "-c", echo_app(tmp_path)],
                          stderr=subprocess.PIPE, env=spawn_env["env"], timeout=30,
                          preexec_fn=lambda: os.close(closed))
    assert (proc.returncode, proc.stderr) == (0, b"")
    [app] = wait_for_apps(spawn_env["dir"], 1)
    assert app["fd0"] == "socket:[%s]" % next(iter(listening_inodes(port)))
    assert ask("127.0.0.1", port, b"x") == b"%d:x" % app["pid"]


def test_interface_limits_the_address(tmp_path, spawn_env):
    port = free_port()
    proc = vkspawn(["-i", "127.0.0.1", "-p", str(port), "-c", echo_app(tmp_path)],
                   spawn_env["env"])
    assert proc.returncode == 0, proc.stderr
    [app] = wait_for_apps(spawn_env["dir"], 1)
    assert ask("127.0.0.1", port, b"x") == b"%d:x" % app["pid"]
    if has_ipv6_loopback():
        with pytest.raises(ConnectionRefusedError):
            ask("::1", port, b"x")


def test_port_in_use_fails_before_detaching(tmp_path, spawn_env):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        proc = vkspawn(["-i", "127.0.0.1", "-p", str(port), "-N", "2", "-c", echo_app(tmp_path)],
                       spawn_env["env"])
    assert proc.returncode == 1
    assert proc.stderr.decode() == "vkr_socket_bind: %s\n" % os.strerror(errno.EADDRINUSE)
    # Nothing was forked: no descendant of ours exists at all.
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)
    assert list(spawn_env["dir"].iterdir()) == []


def test_commands_that_cannot_be_executed(tmp_path, spawn_env):
    plain = tmp_path / "plain.txt"
    plain.write_text("not a program\n")
    plain.chmod(0o644)
    cases = [
        (str(tmp_path / "missing"), errno.ENOENT),
        (str(plain), errno.EACCES),
        (str(tmp_path), errno.EACCES),
    ]
    port = free_port()
    for command, err in cases:
        proc = vkspawn(["-p", str(port), "-c", command], spawn_env["env"])
        assert proc.returncode == 1, command
        assert proc.stderr.decode() == "%s: %s\n" % (command, os.strerror(err))
        with pytest.raises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)


def test_exec_failure_in_children_leaves_nothing_running(tmp_path, spawn_env):
    # Passes the check (an executable file) but its interpreter is missing.
    app = echo_app(tmp_path, "broken.sh", "#!/nonexistent/interpreter\n")
    proc = vkspawn(["-N", "2", "-p", str(free_port()), "-c", app], spawn_env["env"])
    assert proc.returncode == 0, proc.stderr
    # The starter and both children end: the starter with 0, the children 1.
    reaped = reap_all(expected=3)
    statuses = sorted(os.waitstatus_to_exitcode(s) for s in reaped.values())
    assert statuses == [0, 1, 1]
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


@pytest.mark.parametrize("args,getopt_message", [
    ([], ""),
    (["-p", "9000"], ""),
    (["-c", "APP"], ""),
    (["-c", "APP", "-p", "0"], ""),
    (["-c", "APP", "-p", "65536"], ""),
    (["-c", "APP", "-p", "99999999999999999999"], ""),
    (["-c", "APP", "-p", "80x"], ""),
    (["-c", "APP", "-p", "-80"], ""),
    (["-c", "APP", "-p", "9000", "-N", "0"], ""),
    (["-c", "APP", "-p", "9000", "-N", "two"], ""),
    (["-c", "APP", "-p", "9000", "extra"], ""),
    (["-c", "APP", "-p", "9000", "-x"], "vkspawn: illegal option -- x\n"),
    (["-c", "APP", "-p"], "vkspawn: option requires an argument -- p\n"),
])
def test_bad_command_lines_print_usage(tmp_path, spawn_env, args, getopt_message):
    app = echo_app(tmp_path)
    proc = vkspawn([app if a == "APP" else a for a in args], spawn_env["env"])
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr.decode() == getopt_message + USAGE
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)
