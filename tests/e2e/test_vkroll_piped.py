"""vkroll as the server's piped error log: it receives the server's lines,
is started again when it is killed, and ends with the server."""
import os
import signal

from conftest import binary, process_alive, wait_until


def rolled_text(root):
    """Everything vkroll wrote, over all its files."""
    return "".join(p.read_text(errors="replace") for p in sorted((root.path / "logs").glob("rolled.*")))


def test_vkroll_as_error_log(server_root, running_server):
    vkroll = binary("vkroll")
    server = running_server(f'ErrorLog "|{vkroll} logs/rolled 86400"\n')
    wait_until(lambda: "VQ00489" in rolled_text(server_root), what="the first lines in vkroll's file")
    [first] = server.programs()
    assert os.readlink(f"/proc/{first}/exe") == vkroll

    os.kill(first, signal.SIGKILL)
    second = wait_until(lambda: (lambda p: p[0] if len(p) == 1 and p[0] != first else None)(
        server.programs()), what="vkroll to be started again")
    wait_until(lambda: "VQ00106: piped log program" in rolled_text(server_root),
               what="the restart message in vkroll's file")

    child = server.wait_children(3)[0]
    os.kill(child, signal.SIGABRT)
    wait_until(lambda: f"VQ00052: child pid {child} exit signal" in rolled_text(server_root),
               what="a line after the restart")
    server.stop()
    wait_until(lambda: not process_alive(second), what="vkroll to end with the server")
    # Both runs of vkroll wrote, in order.
    text = rolled_text(server_root)
    assert text.index("VQ00489") < text.index("VQ00106") < text.index("VQ00052")
