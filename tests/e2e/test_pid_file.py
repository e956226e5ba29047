"""What -k does with the pid file: content that names no process it may
signal is refused, and a pid followed by white space still names the
running server.

A fault here signals a process group or every process, so the runs that
could do so happen inside a private PID namespace, next to a bystander
that must survive them."""
import subprocess

import pytest

from conftest import Result, assert_no_sanitizer_report, binary, free_port, server_conf, wait_until

# Runs as PID 1 of a fresh PID namespace, leading a session and a process
# group of its own (a process group reaches beyond the namespace). $1 is
# velkord, $2 the server root, $3 the -k action, $4 the pid file's content
# ("above-pid-max" stands for a number only known inside). Signals that
# reach the script are reported (as the namespace's init it would ignore
# them otherwise); the bystander shares its process group with velkord.
NAMESPACE_SCRIPT = r"""
for sig in TERM HUP USR1 WINCH INT; do trap "echo caught $sig" $sig; done
sleep 60 &
bystander=$!
pid_max=$(cat /proc/sys/kernel/pid_max)
echo "pid_max $pid_max"
echo "bystander_pid $bystander"
case $4 in
above-pid-max) content=$((pid_max + 1)) ;;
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
