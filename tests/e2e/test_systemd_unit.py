"""The systemd unit that `cmake --install` (make install) writes into the
server root: the root filled in, `systemd-analyze verify` content with it,
and its commands run in systemd's order keep a broken configuration from
starting or replacing a working one."""
import os
import shlex
import shutil
import signal
import socket

import pytest

from conftest import (BUILD_DIR, assert_no_sanitizer_report, free_port, port_accepts,
                      process_alive, run, server_conf, wait_until)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("install") / "root"
    p = run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return prefix


def unit(root):
    return root / "share" / "systemd" / "velkord.service"


def settings(root):
    """The unit's settings: key -> list of values, in order."""
    found = {}
    for line in unit(root).read_text().splitlines():
        if line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            found.setdefault(key, []).append(value)
    return found


def run_commands(root, key, env):
    """Run the unit's command lines for key as systemd does: in order, up to
    the first that fails. Returns the results of those that ran."""
    results = []
    for line in settings(root).get(key, []):
        p = run(shlex.split(line), env=env, timeout=60)
        assert_no_sanitizer_report(p.stderr.decode(errors="replace"))
        results.append(p)
        if p.returncode != 0:
            break
    return results


def start(root, env):
    before = run_commands(root, "ExecStartPre", env)
    if any(p.returncode for p in before):
        return before
    return before + run_commands(root, "ExecStart", env)


def test_install_writes_the_unit_for_the_installed_root(root):
    s = settings(root)
    velkord = str(root / "bin" / "velkord")
    assert "@" not in unit(root).read_text()
    assert s["PIDFile"] == [str(root / "logs" / "velkord.pid")]
    assert [shlex.split(c) for c in s["ExecStartPre"] + s["ExecStart"] + s["ExecReload"]] == [
        [velkord, "-d", str(root), "-t"],
        [velkord, "-d", str(root), "-k", "start"],
        [velkord, "-d", str(root), "-t"],
        [velkord, "-d", str(root), "-k", "graceful"],
    ]
    assert os.access(velkord, os.X_OK)


def test_systemd_analyze_verifies_the_unit(root):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is missing: Debian's systemd package provides it "
                    "(scripts/install-deps.sh installs it)")
    # Documentation=man:velkord(8) is checked too: against the installed pages.
    env = dict(os.environ, MANPATH=str(root / "share" / "man"))
    p = run([analyze, "verify", str(unit(root))], env=env, timeout=60)
    said = [line for line in (p.stdout + p.stderr).decode().splitlines()
            if "velkord" in line]
    assert (p.returncode, said) == (0, [])


def answers(port):
    """The server answers a request (the children's user may not read the
    temporary root, so any status will do)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 ")


def test_a_broken_configuration_neither_starts_nor_replaces_a_working_one(root, sanitizer_env):
    port = free_port()
    conf = root / "conf" / "velkord.conf"
    pid_file = root / "logs" / "velkord.pid"
    log = root / "logs" / "error_log"
    good = server_conf(port)
    broken = good + "Bogus directive\n"
    conf.write_text(good)
    pid = None
    try:
        assert [p.returncode for p in start(root, sanitizer_env)] == [0, 0]
        pid = wait_until(lambda: pid_file.exists() and port_accepts(port)
                         and int(pid_file.read_text()), what="the unit's server")
        assert answers(port)

        # A reload with a broken configuration fails at the check: nothing
        # is signalled and the running server serves on.
        conf.write_text(broken)
        reload = run_commands(root, "ExecReload", sanitizer_env)
        assert [p.returncode for p in reload] == [1]
        assert "Invalid command 'Bogus'" in reload[0].stderr.decode()
        assert int(pid_file.read_text()) == pid and process_alive(pid)
        assert answers(port)
        assert "SIGUSR1 received" not in log.read_text()

        # Repaired, the reload restarts gracefully.
        conf.write_text(good)
        assert [p.returncode for p in run_commands(root, "ExecReload", sanitizer_env)] == [0, 0]
        wait_until(lambda: "SIGUSR1 received" in log.read_text(), what="the graceful restart")
        assert answers(port)

        # The stop: the unit's KillSignal to the main process, within the
        # unit's bound.
        s = settings(root)
        os.kill(pid, signal.Signals[s["KillSignal"][0]])
        wait_until(lambda: not process_alive(pid), timeout=float(s["TimeoutStopSec"][0]),
                   what="the graceful stop")
        assert "caught SIGWINCH, shutting down gracefully" in log.read_text()
        assert not pid_file.exists()
        pid = None

        # A start with a broken configuration stops at the check.
        conf.write_text(broken)
        results = start(root, sanitizer_env)
        assert [p.returncode for p in results] == [1]
        assert not pid_file.exists() and not port_accepts(port)
        assert_no_sanitizer_report(log.read_text(errors="replace"))
    finally:
        if pid and process_alive(pid):
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not process_alive(pid), what="the server to stop")
