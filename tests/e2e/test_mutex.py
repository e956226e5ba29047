"""The Mutex directive: its errors stop the configuration, the run-time
report shows the settings each lock type ends up with, and a module's
locks are made with them (lock file names, mechanisms, "none")."""
import re
import urllib.request

import pytest

from conftest import server_conf

MUTEXTEST = "LoadModule mutextest_module modules/mod_mutextest.so\n"
MECHANISMS = ("'none', 'default', 'fcntl:/path/to/file', 'file:/path/to/file', 'pthread', "
              "'sysvsem', 'posixsem', 'sem'")


@pytest.mark.parametrize("line, message", [
    ("Mutex", f"Mutex requires at least a mechanism argument (Mutex mechanisms are: {MECHANISMS})"),
    ("Mutex flock", f"Invalid Mutex argument flock (Mutex mechanisms are: {MECHANISMS})"),
    ("Mutex fcntl:no/such/dir", "Invalid Mutex directory in argument fcntl:no/such/dir"),
    ("Mutex pthread vk-no-such-type", "Mutex type vk-no-such-type is not valid"),
    ("Mutex none", "None is not allowed for mutex type default"),
    ("Mutex none vk-test-file", "None is not allowed for mutex type vk-test-file"),
    ("<IfDefine !NOPE>\n<IfModule mutextest_module>\nMutex pthread\n</IfModule>\n</IfDefine>", None),
], ids=["empty", "unknown", "missing-dir", "unknown-type", "none-default", "none-refused",
        "nested-read"])
def test_bad_mutex_lines_stop_the_configuration(server_root, line, message):
    server_root.write_conf(server_conf(8, MUTEXTEST + line + "\n"))
    result = server_root.velkord("-t")
    if message is None:
        assert result.returncode == 0, result
        return
    assert result.returncode == 1, result
    assert "Syntax error on line 6 of" in result.stderr and message in result.stderr, result


def mutex_report(server_root, lines):
    server_root.write("locks/keep", "")
    server_root.write_conf(server_conf(8, MUTEXTEST + lines + "PidFile logs/run.pid\n"))
    result = server_root.velkord("-t", "-D", "DUMP_RUN_CFG")
    assert result.returncode == 0, result
    return result.stdout_lines


def test_run_time_report_shows_effective_settings(server_root):
    root = server_root.path
    out = mutex_report(server_root, "Mutex fcntl:locks vk-test-file omitpid\nMutex sem\n"
                       "ScoreBoardFile logs/sb\n")
    mutex_lines = sorted(line for line in out if line.startswith("Mutex "))
    assert mutex_lines == sorted([
        f'Mutex default: dir="{root}/logs/" mechanism=posixsem ',
        f'Mutex vk-test-file: dir="{root}/locks" mechanism=fcntl [OmitPid]',
        "Mutex vk-test-lock: using_defaults"])
    # The mutex lines stand together between the scoreboard and pid file lines.
    at = sorted(out.index(line) for line in mutex_lines)
    assert at == list(range(at[0], at[0] + 3))
    assert out[at[0] - 1] == f'ScoreBoardFile: "{root}/logs/sb"'
    assert out[at[-1] + 1] == f'PidFile: "{root}/logs/run.pid"'

    # Without a directive, a type registered with its own mechanism keeps it,
    # and "none" shows for a type the administrator switched off.
    out = mutex_report(server_root, "Mutex none vk-test-lock\n")
    assert "Mutex vk-test-lock: none" in out
    assert f'Mutex vk-test-file: dir="{root}/logs/" mechanism=fcntl ' in out


def locks_of(server):
    with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/mutex", timeout=10) as r:
        return dict(line.split(" ", 1) for line in r.read().decode().splitlines())


def test_module_locks_follow_the_directive(server_root, running_server):
    server_root.write("locks/keep", "")
    server = running_server(MUTEXTEST + "Mutex fcntl:locks vk-test-file\n"
                            "Mutex none vk-test-lock\n")
    locks = locks_of(server)
    assert locks["vk-test-lock"] == "none"
    # The lock file: directory, type, "-" and the instance, "." and the pid
    # of the process that made it (the parent).
    mech, fname, state = locks["vk-test-file"].split()
    assert (mech, state) == ("fcntl", "ok")
    assert fname == f"{server.root.path}/locks/vk-test-file-t.{server.pid}"


@pytest.mark.parametrize("line, mechanism", [
    ("Mutex sysvsem", "sysvsem"), ("Mutex pthread", "pthread"), ("Mutex sem", "posixsem"),
    ("Mutex default", "pthread")])
def test_every_mechanism_locks_in_a_child(running_server, line, mechanism):
    server = running_server(MUTEXTEST + line + "\n")
    mech, fname, state = locks_of(server)["vk-test-lock"].split()
    assert (mech, fname, state) == (mechanism, "-", "ok")
