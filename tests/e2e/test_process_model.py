"""The process model: starting as a daemon, children kept between the spares,
replaced when they die, restarts and stops by signal and by -k, the pid
file, and the corrections of the process-model settings."""
import os
import pwd
import re
import signal
import socket
import threading
import time

import pytest

from conftest import (SECURITY_MODULE, free_port, port_accepts, process_alive, server_conf,
                      wait_until)


# The kernel gives out pids below pid_max only: a pid file may hold this one,
# but it never names a running process.
with open("/proc/sys/kernel/pid_max") as f:
    STALE_PID = int(f.read())


def listening_inodes(pid):
    """Inodes of the sockets the process holds open."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target[8:-1])
    return found


def velkord_k(root, action, port):
    """velkord -k action on a root whose configuration listens on port."""
    root.write_conf(server_conf(port))
    return root.velkord("-k", action)


# ---- the story of a new user ----

def test_start_status_and_stop_of_a_daemon(server_root, running_server):
    server_root.copy_shipped_conf()
    port = free_port()
    shipped = (server_root.path / "conf" / "velkord.conf").read_text()
    # The shipped port may be taken on this machine: only the free one is used.
    conf, listens = re.subn(r"(?m)^Listen\s.*$", f"Listen 127.0.0.1:{port}", shipped)
    assert listens == 1, shipped
    server = running_server(conf=conf, mode="start", port=port)

    assert server.launch.stdout == "" and server.launch.stderr == "", server.launch
    assert server.pid_file.read_text() == f"{server.pid}\n"
    # Detached: not our child, and leading a session of its own.
    assert os.getsid(server.pid) == server.pid
    # The shipped configuration sizes itself: a child per two processors.
    children = server.wait_children(max(1, (len(os.sched_getaffinity(0)) + 1) // 2))
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody").pw_uid
        assert {os.stat(f"/proc/{c}").st_uid for c in children} == {nobody}

    again = server_root.velkord("-k", "start")
    assert again.returncode == 0, again
    assert again.stdout == f"velkord (pid {server.pid}) already running\n"
    assert server.children() == children

    stop = server_root.velkord("-k", "stop")
    assert stop.returncode == 0 and stop.stdout == "", stop
    server.wait_exit()
    for child in children:
        wait_until(lambda: not process_alive(child), what=f"child {child} to end")
    assert not server.pid_file.exists()
    assert "VQ00491: caught SIGTERM, shutting down" in server.log_text()
    server.abandon()

    gone = server_root.velkord("-k", "stop")
    assert gone.returncode == 0 and gone.stdout == "velkord (no pid file) not running\n", gone


@pytest.mark.parametrize("pid_text, stdout", [
    (None, "velkord (no pid file) not running\n"),
    (f"{STALE_PID}\n", f"velkord (pid {STALE_PID}?) not running\n"),
], ids=["no-pid-file", "stale"])
@pytest.mark.parametrize("action", ["stop", "graceful-stop"])
def test_stop_when_nothing_runs(server_root, pid_text, stdout, action):
    if pid_text is not None:
        server_root.write("logs/velkord.pid", pid_text)
    result = velkord_k(server_root, action, free_port())
    assert result.returncode == 0, result
    assert result.stdout == stdout


def test_unreadable_pid_file_stops_the_start(server_root):
    # Content that is no pid: see test_pid_file.py.
    (server_root.path / "logs" / "velkord.pid").mkdir()
    result = velkord_k(server_root, "start", free_port())
    assert result.returncode == 1, result
    assert result.stderr_lines[-2:] == [
        "(21)Is a directory: VQ00058: Error retrieving pid file logs/velkord.pid",
        "VQ00059: Remove it before continuing if it is corrupted."], result


@pytest.mark.parametrize("action", ["graceful", "restart"])
def test_restart_action_starts_a_server_that_is_not_running(running_server, action):
    server = running_server(mode=action)
    assert server.launch.stdout == "velkord not running, trying to start\n", server.launch
    server.wait_children(3)


# ---- stopping ----

@pytest.mark.parametrize("sig, message", [
    (signal.SIGTERM, "VQ00491: caught SIGTERM, shutting down"),
    (signal.SIGINT, "VQ00491: caught SIGTERM, shutting down"),
    (signal.SIGWINCH, "VQ00492: caught SIGWINCH, shutting down gracefully"),
], ids=["TERM", "INT", "WINCH"])
def test_stop_signals(running_server, sig, message):
    server = running_server()
    server.wait_children(3)
    server.stop(sig)
    assert message in server.log_text()


def test_graceful_stop_by_k(server_root, running_server):
    server = running_server(mode="start")
    children = server.wait_children(3)
    result = server_root.velkord("-k", "graceful-stop")
    assert result.returncode == 0 and result.stdout == "", result
    server.wait_exit()
    for child in children:
        wait_until(lambda: not process_alive(child), what=f"child {child} to end")
    assert not server.pid_file.exists()
    assert "VQ00492: caught SIGWINCH, shutting down gracefully" in server.log_text()
    server.abandon()


# ---- children ----

def test_children_go_with_a_parent_killed_outright(running_server):
    server = running_server()
    children = server.wait_children(3)
    server.kill(signal.SIGKILL)
    server.wait_exit()
    try:
        # Orphans would serve on unsupervised and hold the port.
        for child in children:
            wait_until(lambda: not process_alive(child), timeout=10, what=f"child {child} to end")
        wait_until(lambda: not port_accepts(server.port), what="the port to close")
    finally:
        for child in children:
            if process_alive(child):
                os.kill(child, signal.SIGKILL)
    server.abandon()


def test_killed_child_is_replaced_at_once_and_reported(running_server):
    server = running_server()
    children = server.wait_children(3)
    # Only a child that had been running is replaced at once.
    time.sleep(1.1)
    os.kill(children[0], signal.SIGKILL)
    killed = time.monotonic()
    replaced = wait_until(lambda: (lambda now: now if len(now) == 3 and children[0] not in now
                                   else None)(server.children()),
                          timeout=5, what="a replacement child", interval=0.005)
    # Not on the parent's next one-second tick: SIGCHLD wakes it.
    assert time.monotonic() - killed < 0.9
    assert set(replaced) & set(children) == set(children[1:])
    line = wait_until(lambda: re.search(r"\[core:error\] .*VQ00052: child pid (\d+) exit signal "
                                        r"Killed \(9\)", server.log_text()),
                      what="the death to be logged")
    assert int(line.group(1)) == children[0]


def test_children_that_crash_at_once_do_not_make_the_parent_spin(running_server):
    # Four slots; every child is killed as soon as it shows up.
    server = running_server("MaxRequestWorkers 100\nThreadsPerChild 25\n")
    seen = set()
    started = time.monotonic()
    while time.monotonic() - started < 4:
        for child in server.children():
            if child not in seen:
                seen.add(child)
                os.kill(child, signal.SIGABRT)
        time.sleep(0.01)
    elapsed = time.monotonic() - started
    assert process_alive(server.pid)
    # Replacements come from the once-a-second maintenance, at most one per
    # free slot: a parent forking in a loop would make thousands.
    assert 4 <= len(seen) <= 3 + 4 * (int(elapsed) + 2), len(seen)
    log = server.log_text()
    assert re.search(r"VQ00052: child pid \d+ exit signal Aborted \(6\)", log), log
    server.stop()


@pytest.mark.parametrize("extra, expected", [
    # No child at start: maintenance forks until 75 threads are idle.
    ("StartServers 0\nMinSpareThreads 75\n", 3),
    # 150 idle threads, more than MaxSpareThreads (raised to 75 + 25 = 100):
    # one child stops per cycle until 100 remain.
    ("StartServers 6\nMinSpareThreads 75\nMaxSpareThreads 60\n", 4),
], ids=["forks-up-to-min-spare", "stops-down-to-max-spare"])
def test_maintenance_keeps_idle_threads_between_the_spares(running_server, extra, expected):
    server = running_server(extra)
    server.wait_children(expected)
    server.stop()


@pytest.mark.parametrize("cpus, extra, expected", [
    (1, "", 1),
    (4, "", 2),
    (5, "", 3),
    # What the configuration sets wins.
    (4, "StartServers 1\n", 1),
], ids=["one-processor", "four-processors", "five-processors", "start-servers-given"])
def test_unset_children_follow_the_processors(running_server, cpus, extra, expected):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cpus:
        pytest.skip(f"needs {cpus} processors, has {len(allowed)}")
    conf = (SECURITY_MODULE + "Listen 127.0.0.1:{port}\nErrorLog logs/error_log\n"
            "LogLevel debug\nServerName localhost\n" + extra)
    port = free_port()
    # The server inherits the processor set it is started with.
    os.sched_setaffinity(0, allowed[:cpus])
    try:
        server = running_server(conf=conf.format(port=port), port=port)
    finally:
        os.sched_setaffinity(0, allowed)
    server.wait_children(expected)
    log = wait_until(lambda: (lambda t: t if "VQ10400" in t else None)(server.log_text()),
                     what="the sizing line")
    # The count is the one sized, not one seen while children were forked.
    assert (f"VQ10400: for {cpus} processor(s): StartServers {expected}, "
            f"MinSpareThreads {expected * 25}, ") in log, log
    server.stop()


def test_reaching_max_request_workers_is_reported_once(running_server):
    # Two slots of 25 running threads cannot give 200 idle threads.
    server = running_server("MaxRequestWorkers 50\nMinSpareThreads 200\n")
    message = "VQ00484: server reached MaxRequestWorkers setting"
    wait_until(lambda: message in server.log_text(), what="the MaxRequestWorkers message")
    time.sleep(2.5)  # two more maintenance cycles
    assert server.log_text().count(message) == 1
    assert "VQ00485" not in server.log_text()
    assert len(server.children()) == 2
    server.stop()


# ---- restarts ----

class Prober:
    """Connects to the port again and again (bounded) and counts refusals."""

    def __init__(self, port, limit=300):
        self.port = port
        self.limit = limit
        self.attempts = 0
        self.refused = 0
        self.failures = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set() and self.attempts < self.limit:
            self.attempts += 1
            with socket.socket() as s:
                s.settimeout(5)
                try:
                    s.connect(("127.0.0.1", self.port))
                except ConnectionRefusedError:
                    self.refused += 1
                except OSError as e:
                    self.failures.append(e)
            time.sleep(0.01)

    def finish(self):
        self.done.set()
        self.thread.join(timeout=30)


@pytest.mark.parametrize("action, message", [
    ("graceful", "VQ00493: SIGUSR1 received.  Doing graceful restart"),
    ("restart", "VQ00494: SIGHUP received.  Attempting to restart"),
])
def test_restart_keeps_the_listening_socket(server_root, running_server, action, message):
    server = running_server("ListenBacklog 2048\n")
    old_children = server.wait_children(3)
    sockets = listening_inodes(server.pid)
    prober = Prober(server.port)
    try:
        wait_until(lambda: prober.attempts >= 20, what="the first connections")
        result = server_root.velkord("-k", action)
        assert result.returncode == 0 and result.stdout == "", result
        wait_until(lambda: message in server.log_text(), what="the restart")
        # A new generation: three children, none of the old ones.
        wait_until(lambda: (lambda now: len(now) == 3 and not set(now) & set(old_children))(
            server.children()), what="the new generation's children")
        attempts = prober.attempts
        wait_until(lambda: prober.attempts >= attempts + 20, what="connections after the restart")
    finally:
        prober.finish()
    assert prober.refused == 0 and not prober.failures, (prober.refused, prober.failures)
    assert listening_inodes(server.pid) == sockets
    assert server.pid_file.read_text() == f"{server.pid}\n"
    server.stop()


def test_restart_reports_settings_it_cannot_change(server_root, running_server):
    server = running_server()
    server.wait_children(3)
    server_root.write_conf(server_conf(server.port, "ServerLimit 20\nMaxRequestWorkers 160\n"))
    server.kill(signal.SIGHUP)
    wait_until(lambda: "VQ00494" in server.log_text(), what="the restart")
    wait_until(lambda: "VQ00489" in server.log_text().split("VQ00494", 1)[1], what="the new generation")
    log = server.log_text()
    assert "VQ00501: changing ServerLimit to 20 from original value of 16 not allowed during restart" in log
    assert ("VQ00514: MaxRequestWorkers of 160 is not an integer multiple of ThreadsPerChild of 25, "
            "decreasing to nearest multiple 150") in log
    server.stop()


# ---- the pid file ----

def test_stale_pid_file_is_overwritten_with_one_warning(server_root, running_server):
    server_root.write("logs/velkord.pid", f"{STALE_PID}\n")
    server = running_server()
    assert server.pid_file.read_text() == f"{server.pid}\n"
    server.kill(signal.SIGHUP)
    wait_until(lambda: server.log_text().count("VQ00489") == 2, what="the restart")
    log = server.log_text()
    assert log.count("VQ00098: pid file") == 1, log
    assert f"VQ00098: pid file {server.pid_file} overwritten -- Unclean shutdown of previous Velkor run?" in log
    server.stop()
    assert f"VQ00096: removed PID file {server.pid_file} (pid={server.pid})" in server.log_text()


def test_pid_file_elsewhere(server_root, running_server):
    server = running_server("PidFile logs/other.pid\n", pid_file="logs/other.pid")
    assert not (server_root.path / "logs" / "velkord.pid").exists()
    status = server_root.velkord("-k", "start")
    assert status.stdout == f"velkord (pid {server.pid}) already running\n", status
    server.stop()


# ---- modes ----

def test_no_detach_keeps_the_process_we_started(running_server):
    server = running_server(mode="attached", args=["-D", "NO_DETACH"])
    assert server.pid == server.process.pid
    # Off the terminal in a session of its own, but not forked away.
    assert os.getsid(server.pid) == server.pid
    server.wait_children(3)
    server.stop()


def test_debug_mode_serves_in_one_process(running_server):
    server = running_server(mode="attached", args=["-X"])
    assert server.pid == server.process.pid
    assert server.children() == []
    server.kill(signal.SIGTERM)
    assert server.wait_exit() == 0
    server.abandon()


# ---- the scoreboard ----

def test_named_scoreboard_lives_with_the_server(server_root, running_server):
    server = running_server("ScoreBoardFile logs/scoreboard\n")
    board = server_root.path / "logs" / "scoreboard"
    # 24 + 16 * 32 + 16 * 64 * 248 bytes for the default limits.
    assert board.stat().st_size == 254488
    server.stop()
    assert not board.exists()


def test_failed_scoreboard_ends_with_failure(server_root):
    server_root.write_conf(server_conf(free_port(), "ScoreBoardFile no/such/dir/scoreboard\n"))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode == 1, result
    log = (server_root.path / "logs" / "error_log").read_text()
    assert re.search(r"VQ00001: unable to create or access scoreboard \"\S+/no/such/dir/scoreboard\" "
                     r"\(name-based shared memory failure\)", log), log


# ---- settings ----

@pytest.mark.parametrize("conf, lines", [
    ("MaxRequestWorkers 160\n", [
        "VQ00513: WARNING: MaxRequestWorkers of 160 is not an integer multiple of",
        " ThreadsPerChild of 25, decreasing to nearest multiple 150,",
        " for a maximum of 6 servers."]),
    ("ServerLimit 16\nMaxRequestWorkers 1000\n", [
        "VQ00515: WARNING: MaxRequestWorkers of 1000 would require 40 servers and ",
        " would exceed ServerLimit of 16, decreasing to 400.",
        " To increase, please see the ServerLimit directive."]),
    ("ThreadsPerChild 100\nMaxRequestWorkers 384\n", [
        "VQ00507: WARNING: ThreadsPerChild of 100 exceeds ThreadLimit of",
        " 64 threads, decreasing to 64.",
        " To increase, please see the ThreadLimit directive."]),
    ("ThreadsPerChild 0\nMaxRequestWorkers 16\n", ["VQ00509: WARNING: ThreadsPerChild of 0 not allowed, increasing to 1."]),
    ("MaxRequestWorkers 10\n", [
        "VQ00511: WARNING: MaxRequestWorkers of 10 is less than ThreadsPerChild of",
        " 25, increasing to 25.  MaxRequestWorkers must be at least as large",
        " as the number of threads in a single server."]),
    ("ServerLimit 30000\n", [
        "VQ00497: WARNING: ServerLimit of 30000 exceeds compile-time limit of",
        " 20000 servers, decreasing to 20000."]),
    ("ServerLimit 0\nMaxRequestWorkers 25\n", ["VQ00499: WARNING: ServerLimit of 0 not allowed, increasing to 1."]),
    ("ThreadLimit 200000\n", [
        "VQ00502: WARNING: ThreadLimit of 200000 exceeds compile-time limit of",
        " 100000 threads, decreasing to 100000."]),
    ("ThreadLimit -3\nThreadsPerChild 1\nMaxRequestWorkers 16\n", ["VQ00504: WARNING: ThreadLimit of -3 not allowed, increasing to 1."]),
    ("StartServers -1\n", ["VQ00517: WARNING: StartServers of -1 not allowed, increasing to 1."]),
    ("MinSpareThreads 0\n", [
        "VQ00519: WARNING: MinSpareThreads of 0 not allowed, increasing to 1",
        " to avoid almost certain server failure.",
        " Please read the documentation."]),
    ("StartServers 0\nMaxRequestWorkers 150\n", []),
], ids=["not-a-multiple", "above-server-limit", "above-thread-limit", "no-threads",
        "below-one-child", "server-limit-high", "server-limit-low", "thread-limit-high",
        "thread-limit-low", "negative-start", "no-spares", "valid"])
def test_corrections_at_start_up(server_root, conf, lines):
    server_root.write_conf(server_conf(free_port(), conf))
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    assert result.stderr_lines == lines + ["Syntax OK"]


@pytest.mark.parametrize("conf, message", [
    ("MaxClients 100\n", "VQ00521: MaxClients is deprecated, use MaxRequestWorkers instead."),
    ("MaxRequestsPerChild 100\n",
     "VQ00545: MaxRequestsPerChild is deprecated, use MaxConnectionsPerChild instead."),
], ids=["MaxClients", "MaxRequestsPerChild"])
def test_deprecated_names_still_work(server_root, conf, message):
    server_root.write_conf(server_conf(free_port(), conf))
    result = server_root.velkord("-e", "info", "-t")
    assert result.returncode == 0, result
    # Not a start-up message: it carries the usual prefix.
    assert any(line.endswith("] " + message) for line in result.stderr_lines), result


@pytest.mark.parametrize("conf, error", [
    ("AsyncRequestWorkerFactor 2x\n", "error parsing value"),
    ("AsyncRequestWorkerFactor -1\n", "error parsing value"),
    ("MaxMemFree -1\n", "Invalid MaxMemFree value: -1"),
    # 4194304 KiB do not fit in 32 bits of bytes
    ("MaxMemFree 4194304\n", "Invalid MaxMemFree value: 4194304"),
    ("ThreadStackSize -5\n", "Invalid ThreadStackSize value: -5"),
    ("CoreDumpDirectory nowhere\n", "CoreDumpDirectory {root}/nowhere does not exist"),
    ("CoreDumpDirectory conf/velkord.conf\n",
     "CoreDumpDirectory {root}/conf/velkord.conf is not a directory"),
], ids=["factor-text", "factor-negative", "memfree-negative", "memfree-too-big",
        "stacksize-negative", "coredump-missing", "coredump-file"])
def test_bad_process_settings(server_root, conf, error):
    server_root.write_conf(server_conf(free_port(), conf))
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    assert error.format(root=server_root.path) in result.stderr, result


@pytest.mark.parametrize("conf", [
    "AsyncRequestWorkerFactor 1.5\nMaxMemFree 0\nThreadStackSize 1048576\n"
    "GracefulShutdownTimeout 5\nMaxConnectionsPerChild 1000\nCoreDumpDirectory logs\n"
    "ExtendedStatus On\nSeeRequestTail On\n",
], ids=["all"])
def test_good_process_settings(server_root, conf):
    server_root.write_conf(server_conf(free_port(), conf))
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    assert result.stderr_lines == ["Syntax OK"]


def test_child_that_does_not_stop_is_signalled_then_killed(running_server):
    server = running_server()
    children = server.wait_children(3)
    stuck = children[0]
    # A stopped child cannot read its stop byte.
    os.kill(stuck, signal.SIGSTOP)
    started = time.monotonic()
    server.stop()
    elapsed = time.monotonic() - started
    log = server.log_text()
    assert log.count(f"VQ00045: child process {stuck} still did not exit, sending a SIGTERM") == 3, log
    assert log.count(f"VQ00046: child process {stuck} still did not exit, sending a SIGKILL") == 1, log
    # SIGTERM at 3, 5 and 7 seconds, SIGKILL at 9.
    assert 8.5 <= elapsed < 20, elapsed
    for other in children[1:]:
        assert f"child process {other} still did not exit" not in log


def test_a_generation_ends_when_its_last_child_is_gone(running_server):
    server = running_server("LogLevel info core:trace4\n")
    children = server.wait_children(3)
    for child in children:
        wait_until(lambda: re.search(rf"mpm child {child} \(gen 0/slot \d\) started", server.log_text()),
                   what=f"the start of {child}")
    server.kill(signal.SIGUSR1)
    wait_until(lambda: "end of generation 0" in server.log_text(), what="the end of generation 0")
    lines = server.log_text().splitlines()
    end = next(i for i, line in enumerate(lines) if line.endswith("end of generation 0"))
    # It ends with the exit of its last child (whose own line follows).
    exited = re.compile(r"mpm child (\d+) \(gen 0/slot \d\) exited$")
    before = [int(m.group(1)) for m in map(exited.search, lines[:end]) if m]
    last = exited.search(lines[end + 1])
    assert len(before) == 2 and last, lines
    assert sorted(before + [int(last.group(1))]) == sorted(children)
    wait_until(lambda: len(re.findall(r"\(gen 1/slot \d\) started", server.log_text())) == 3,
               what="the children of generation 1")
    server.stop()
