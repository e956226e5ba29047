"""A restart does not end a running server for what it can do without:
a pid file that cannot be written is logged and the restart goes on."""
import shutil
import signal

from conftest import port_accepts, wait_until


def test_pid_file_that_cannot_be_written_does_not_stop_a_restart(server_root, running_server):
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
