"""Log programs of "ErrorLog |program": started directly or through the
shell, started again when they die, with a growing pause for one that
keeps dying, and ended with the server."""
import os
import re
import signal

import pytest

from conftest import free_port, process_alive, server_conf, wait_until


def piped_conf(program):
    return f'ErrorLog "{program}"\n'


@pytest.mark.parametrize("program", [
    "|/bin/sh -c 'exec cat >> logs/piped.log'",
    "|$exec cat >> logs/piped.log",
], ids=["program", "shell"])
def test_killed_log_program_is_started_again(server_root, running_server, program):
    server = running_server(piped_conf(program))
    piped = server_root.path / "logs" / "piped.log"
    wait_until(lambda: piped.exists() and "VQ00489" in piped.read_text(), what="the first lines")
    assert not server.error_log.exists()
    [first] = server.programs()

    os.kill(first, signal.SIGKILL)
    second = wait_until(lambda: (lambda p: p[0] if len(p) == 1 and p[0] != first else None)(
        server.programs()), what="a new log program")
    shown = program[1:].lstrip("$")
    wait_until(lambda: f"VQ00106: piped log program '{shown}' failed unexpectedly" in piped.read_text(),
               what="the restart message")

    # The new program keeps receiving the server's lines.
    child = server.wait_children(3)[0]
    os.kill(child, signal.SIGABRT)
    wait_until(lambda: re.search(rf"VQ00052: child pid {child} exit signal Aborted", piped.read_text()),
               what="a line after the restart")
    server.stop()
    wait_until(lambda: not process_alive(second), what="the log program to end with the server")


def test_program_that_exits_at_once_is_restarted_after_growing_pauses(server_root, running_server):
    # Every start appends its time; the program then ends at once.
    server = running_server(piped_conf("|$date +%s.%N >> logs/starts"))
    starts = server_root.path / "logs" / "starts"

    def times():
        return [float(t) for t in starts.read_text().split()] if starts.exists() else []

    # The checking pass and the first generation start one each; then
    # the restarts come after pauses of about 1, 2 and 4 seconds.
    wait_until(lambda: len(times()) >= 5, timeout=30, what="five starts")
    t = times()
    gaps = [b - a for a, b in zip(t[2:], t[3:])]
    assert gaps[0] >= 1.9 and gaps[1] >= 3.9, t
    assert process_alive(server.pid)
    server.stop()


def test_log_program_that_cannot_start_stops_the_start(server_root):
    server_root.write_conf(server_conf(free_port(), piped_conf("|/no/such/program")))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode == 1, result
    assert "VQ00089: Couldn't start ErrorLog process '/no/such/program'." in result.stderr_lines[-2]
    assert result.stderr_lines[-1] == "VQ00015: Unable to open logs"
    assert not (server_root.path / "logs" / "velkord.pid").exists()


def test_log_program_lives_across_a_graceful_restart_until_replaced(server_root, running_server):
    server = running_server(piped_conf("|$exec cat >> logs/piped.log"))
    piped = server_root.path / "logs" / "piped.log"
    wait_until(lambda: piped.exists() and "VQ00489" in piped.read_text(), what="the first lines")
    [first] = server.programs()
    server.kill(signal.SIGUSR1)
    # The restart is logged by the old program; the new generation has its own.
    wait_until(lambda: "VQ00493: SIGUSR1 received.  Doing graceful restart" in piped.read_text(),
               what="the restart line")
    wait_until(lambda: piped.read_text().count("VQ00489") == 2, what="the new generation's lines")
    wait_until(lambda: (lambda p: len(p) == 1 and p[0] != first)(server.programs()),
               what="the new generation's log program")
    assert not process_alive(first)
    server.stop()
