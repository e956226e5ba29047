"""What -k does with the pid file: content that names no process it may
signal is refused, a number that another program now has is not signalled
(nor one whose program cannot be checked), and a running server is still
found, also after its binary was replaced.

A fault here signals a process group or every process, so the runs that
could do so happen inside a private PID namespace, next to a bystander
that must survive them."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import (Result, assert_no_sanitizer_report, binary, children_of, free_port,
                      port_accepts, process_alive, run, server_conf, wait_until)

# Runs as PID 1 of a fresh PID namespace, leading a session and a process
# group of its own (a process group reaches beyond the namespace). $1 is
# velkord, $2 the server root, $3 the -k action, $4 the pid file's content
# ("above-pid-max" and "bystander" stand for numbers only known inside).
# Signals that reach the script are reported (as the namespace's init it
# would ignore them otherwise); the bystander shares its process group with
# velkord.
NAMESPACE_SCRIPT = r"""
for sig in TERM HUP USR1 WINCH INT; do trap "echo caught $sig" $sig; done
sleep 60 &
bystander=$!
pid_max=$(cat /proc/sys/kernel/pid_max)
echo "pid_max $pid_max"
echo "bystander_pid $bystander"
case $4 in
above-pid-max) content=$((pid_max + 1)) ;;
bystander) content="$bystander
" ;;
*) content=$4 ;;
esac
printf '%s' "$content" > "$2/logs/velkord.pid"
"$1" -d "$2" -f conf/velkord.conf -k "$3" > "$2/k.out" 2> "$2/k.err"
echo "exit $?"
if kill -0 "$bystander"; then echo "bystander alive"; else echo "bystander gone"; fi
kill "$bystander"
wait
echo "script done"
"""


class NamespaceRun:
    """The outcome of velkord -k inside a PID namespace."""

    def __init__(self, root, action, content):
        root.write_conf(server_conf(free_port()))
        completed = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", "setsid", "/bin/sh", "-c", NAMESPACE_SCRIPT,
             "sh", binary("velkord"), str(root.path), action, content],
            capture_output=True, env=root.env, timeout=60, start_new_session=True)
        self.report = completed.stdout.decode(errors="replace").splitlines()
        assert completed.returncode == 0 and "script done" in self.report, (
            completed, completed.stderr.decode(errors="replace"))
        self.values = dict(line.split(" ", 1) for line in self.report)
        self.pid_max = int(self.values["pid_max"])
        self.bystander = int(self.values["bystander_pid"])
        self.velkord = Result(subprocess.CompletedProcess(
            [], int(self.values["exit"]), (root.path / "k.out").read_bytes(),
            (root.path / "k.err").read_bytes()))
        assert_no_sanitizer_report(self.velkord.stderr)

    def assert_nobody_was_signalled(self):
        assert "bystander alive" in self.report, self.report
        assert not [line for line in self.report if line.startswith("caught")], self.report


# Content and why it is refused; {pid_max} is the namespace's.
REFUSED = [
    ("0\n", "0 is not between 2 and {pid_max}"),
    ("1\n", "1 is not between 2 and {pid_max}"),
    ("-1\n", "it does not start with a digit"),
    ("4294967295\n", "4294967295 is not between 2 and {pid_max}"),
    ("12345678901234567890123\n", "12345678901234567890123 is not between 2 and {pid_max}"),
    ("above-pid-max", "{above} is not between 2 and {pid_max}"),
    ("12x\n", "the number is followed by more than white space"),
    ("", "it is empty"),
    ("velkord\n", "it does not start with a digit"),
    ("1" * 25, "it is 25 bytes or longer"),
]
REFUSED_IDS = ["zero", "one", "minus-one", "uint32-max", "overflow", "above-pid-max", "digits-then-letter",
               "empty", "letters", "25-digits"]


@pytest.mark.parametrize("content, reason", REFUSED, ids=REFUSED_IDS)
@pytest.mark.parametrize("action", ["stop", "graceful", "restart", "start"])
def test_pid_file_without_a_process_id_is_refused(server_root, action, content, reason):
    ns = NamespaceRun(server_root, action, content)
    ns.assert_nobody_was_signalled()
    result = ns.velkord
    reason = reason.format(pid_max=ns.pid_max, above=ns.pid_max + 1)
    pid_file = server_root.path / "logs" / "velkord.pid"
    assert result.returncode == 1, result
    assert result.stdout == "", result
    assert result.stderr_lines[-2:] == [
        f"VQ10010: pid file {pid_file} does not hold a process id: {reason}",
        "VQ00059: Remove it before continuing if it is corrupted."], result
    if content != "above-pid-max":
        assert pid_file.read_text() == content


@pytest.mark.parametrize("action", ["stop", "graceful-stop"])
def test_pid_of_another_program_is_not_signalled(server_root, action):
    ns = NamespaceRun(server_root, action, "bystander")
    ns.assert_nobody_was_signalled()
    assert ns.velkord.returncode == 0, ns.velkord
    assert ns.velkord.stdout == f"velkord (pid {ns.bystander}?) not running\n", ns.velkord


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run velkord as another user")
@pytest.mark.parametrize("action", ["stop", "start"])
def test_process_that_cannot_be_checked_is_left_alone(short_server_root, action):
    # Another user may not look at our process's program.
    root = short_server_root
    os.chmod(root.path, 0o755)
    root.write_conf(server_conf(free_port()))
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        root.write("logs/velkord.pid", f"{bystander.pid}\n")
        result = Result(run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             binary("velkord"), "-d", str(root.path), "-f", "conf/velkord.conf", "-k", action],
                            env=root.env))
        assert_no_sanitizer_report(result.stderr)
        assert result.returncode == 1, result
        assert result.stdout == "", result
        assert result.stderr_lines == [
            f"(13)Permission denied: VQ10011: cannot check whether pid {bystander.pid} of pid file "
            f"{root.path}/logs/velkord.pid is this server; leaving it alone"], result
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()


@pytest.mark.parametrize("action, effect", [
    ("start", None),
    ("graceful", "VQ00493: SIGUSR1 received.  Doing graceful restart"),
    ("restart", "VQ00494: SIGHUP received.  Attempting to restart"),
    ("stop", "VQ00491: caught SIGTERM, shutting down"),
])
def test_pid_followed_by_white_space_names_the_server(server_root, running_server, action, effect):
    server = running_server()
    server.pid_file.write_text(f"{server.pid} \t\n \n")
    result = server_root.velkord("-k", action)
    assert result.returncode == 0, result
    if effect is None:
        assert result.stdout == f"velkord (pid {server.pid}) already running\n", result
        return
    assert result.stdout == "", result
    wait_until(lambda: effect in server.log_text(), what=effect)
    if action == "stop":
        assert server.wait_exit() == 0
        assert not server.pid_file.exists()
        server.abandon()


def test_server_whose_binary_was_replaced_is_still_stopped(server_root, tmp_path):
    # An upgrade that installs the new binary over the old one: the running
    # server's program is then "... (deleted)".
    installed = tmp_path / "bin" / "velkord"
    installed.parent.mkdir()
    shutil.copy2(binary("velkord"), installed)
    port = free_port()
    server_root.write_conf(server_conf(port))

    def velkord_k(program, action):
        result = Result(run([str(program), "-d", str(server_root.path), "-f", "conf/velkord.conf",
                             "-k", action], env=server_root.env))
        assert_no_sanitizer_report(result.stderr)
        return result

    def server_pid():
        try:
            pid = int(pid_file.read_text())
        except (OSError, ValueError):
            return None
        return pid if port_accepts(port) else None

    pid_file = server_root.path / "logs" / "velkord.pid"
    started = velkord_k(installed, "start")
    assert started.returncode == 0, started
    pid = wait_until(server_pid, what="the server")
    try:
        shutil.copy2(binary("velkord"), tmp_path / "bin" / "velkord.new")
        os.replace(tmp_path / "bin" / "velkord.new", installed)
        assert os.readlink(f"/proc/{pid}/exe") == f"{installed} (deleted)"

        status = velkord_k(installed, "start")
        assert status.returncode == 0, status
        assert status.stdout == f"velkord (pid {pid}) already running\n", status
        # The same program installed elsewhere is another installation's.
        other = velkord_k(binary("velkord"), "stop")
        assert other.returncode == 0, other
        assert other.stdout == f"velkord (pid {pid}?) not running\n", other
        assert process_alive(pid)

        stop = velkord_k(installed, "stop")
        assert stop.returncode == 0 and stop.stdout == "", stop
        wait_until(lambda: not process_alive(pid), what="the server to stop")
        assert not pid_file.exists()
    finally:
        # A failed check leaves neither the server nor its children behind.
        for left in [pid] + children_of(pid):
            if process_alive(left):
                os.kill(left, signal.SIGKILL)
    assert_no_sanitizer_report((server_root.path / "logs" / "error_log").read_text(errors="replace"))
