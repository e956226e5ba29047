"""A restart first checks the new configuration: when it does not read, or
a log it names cannot be opened, the running generation goes on serving
with the same children and the server says why; once the fault is
repaired, the next SIGUSR1 restarts as always. What the check does not
look at (the pid file) does not end a restart either."""
import errno
import http.client
import os
import shutil
import signal
import subprocess

import pytest

from conftest import (assert_no_sanitizer_report, binary, free_port, port_accepts, server_conf,
                      wait_until)
from helpers import Terminal

CHECK_SECONDS = 30  # VK_RESTART_CHECK_SECONDS


def status_of_get(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/index.html")
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def current_log(server):
    """The parent's error log as the parent has it open, even when deleted."""
    with open(f"/proc/{server.pid}/fd/2", errors="replace") as f:
        return f.read()


# ---- the faults: each breaks a running server's root and repairs it ----

def fill_log_tmpfs(root, server):
    # No inode left: the log, rotated away, cannot be made again (the
    # rotated one can still grow, so the parent can say why).
    logs = root.path / "logs"
    for n in range(1000):
        try:
            (logs / f"filler{n}").touch()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
            break
    else:
        pytest.fail("the tmpfs did not fill")
    os.rename(logs / "error_log", logs / "error_log.1")


def empty_log_tmpfs(root, server):
    for filler in (root.path / "logs").glob("filler*"):
        filler.unlink()


def remove_log_dir(root, server):
    shutil.rmtree(root.path / "logs")


def make_log_dir(root, server):
    (root.path / "logs").mkdir()


def break_conf(extra):
    def apply(root, server):
        root.write_conf(server_conf(server.port, extra))
    return apply


def add_fifo_include(root, server):
    # Reading the configuration waits for a writer that never comes.
    os.mkfifo(root.path / "conf" / "fifo")
    break_conf("Include conf/fifo\n")(root, server)


def repair_conf(root, server):
    root.write_conf(server_conf(server.port))


FAULTS = {
    # name: (break, repair, what the log says)
    "full-tmpfs": (fill_log_tmpfs, empty_log_tmpfs,
                   "(28)No space left on device: VQ00091: velkord: could not open error log file"),
    "no-log-dir": (remove_log_dir, make_log_dir, "VQ02291: Cannot access directory"),
    "bad-conf": (break_conf("NoSuchDirective on\n"), repair_conf,
                 "Invalid command 'NoSuchDirective'"),
    "log-program": (break_conf('ErrorLog "|bin/no-such-program"\n'), repair_conf,
                    "VQ10025: ErrorLog program 'bin/no-such-program' cannot be started: "),
    "hang": (add_fifo_include, repair_conf,
             f"VQ10022: the restart check did not end within {CHECK_SECONDS} seconds"),
}


def mount_tmpfs(path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs for the logs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=16", "tmpfs", str(path)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")


# -k restarts where the -k process itself reads the configuration
# unharmed; a broken one or a missing log directory stops -k before it
# signals.
@pytest.mark.parametrize("fault, how", [
    ("full-tmpfs", signal.SIGUSR1), ("full-tmpfs", signal.SIGHUP), ("full-tmpfs", "graceful"),
    ("no-log-dir", signal.SIGUSR1), ("no-log-dir", signal.SIGHUP),
    ("bad-conf", signal.SIGUSR1), ("bad-conf", signal.SIGHUP),
    ("log-program", signal.SIGUSR1), ("log-program", "restart"),
    ("hang", signal.SIGUSR1),
], ids=lambda v: v.name if isinstance(v, signal.Signals) else v)
def test_refused_restart_keeps_the_running_generation(server_root, running_server, fault, how):
    break_root, repair_root, reason = FAULTS[fault]
    logs = server_root.path / "logs"
    if fault == "full-tmpfs":
        mount_tmpfs(logs)
    try:
        server = running_server()
        children = server.wait_children(3)
        answer = status_of_get(server.port)
        break_root(server_root, server)
        seen = len(current_log(server))

        if isinstance(how, str):
            sent = server_root.velkord("-k", how)
            assert sent.returncode == 0 and sent.stdout == "", sent
            graceful = how == "graceful"
        else:
            server.kill(how)
            graceful = how == signal.SIGUSR1
        refusal = ("Graceful restart" if graceful else "Restart") + " refused"
        wait_until(lambda: refusal in current_log(server)[seen:], timeout=CHECK_SECONDS + 30,
                   what="the refusal")
        told = current_log(server)[seen:]
        assert reason in told, told
        assert_no_sanitizer_report(told)
        assert "VQ00493" not in told and "VQ00494" not in told, told
        assert status_of_get(server.port) == answer
        assert server.children() == children

        repair_root(server_root, server)
        server.kill(signal.SIGUSR1)
        wait_until(lambda: (lambda now: len(now) == 3 and not set(now) & set(children))(
            server.children()), what="the new generation's children")
        assert "VQ00489" in server.log_text()
        assert status_of_get(server.port) == answer
        server.stop()
    finally:
        if fault == "full-tmpfs":
            subprocess.run(["umount", "-l", str(logs)], check=False)


def test_pid_file_that_cannot_be_written_does_not_stop_a_restart(server_root, running_server):
    # Not something the check looks at: the restart goes on without it.
    (server_root.path / "run").mkdir()
    server = running_server("PidFile run/velkord.pid\n", pid_file="run/velkord.pid")
    children = server.wait_children(3)
    shutil.rmtree(server_root.path / "run")
    server.kill(signal.SIGHUP)
    wait_until(lambda: (lambda now: len(now) == 3 and not set(now) & set(children))(
        server.children()), what="the new generation's children")
    log = server.log_text()
    assert "VQ00100: velkord: could not log pid to file" in log, log
    assert "VQ10026: going on without writing the pid file" in log, log
    assert port_accepts(server.port)
    server.stop()


def test_refusal_is_told_on_the_terminal_of_the_start(server_root):
    port = free_port()
    server_root.write_conf(server_conf(port))
    term = Terminal([binary("velkord"), "-d", str(server_root.path), "-f", "conf/velkord.conf",
                     "-D", "FOREGROUND"], server_root.env)
    try:
        # Listening comes before the signal handlers: wait until it runs.
        log = server_root.path / "logs" / "error_log"
        wait_until(lambda: log.exists() and "VQ00489" in log.read_text(errors="replace"),
                   what="the server to run")
        server_root.write_conf(server_conf(port, "NoSuchDirective on\n"))
        os.kill(term.pid, signal.SIGUSR1)
        term.expect("VQ10021: restart check: Invalid command 'NoSuchDirective'")
        term.expect("VQ10020: Graceful restart refused")
        assert port_accepts(port)
    finally:
        os.kill(term.pid, signal.SIGTERM)
        status, _ = term.finish()
    assert status == 0
