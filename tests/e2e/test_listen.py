"""Listening sockets: the Listen directive and its companions, binding
failures, the IPv6/IPv4 wildcard pair, blocking mode, sockets kept or
closed across a restart, and sockets kept from started programs."""
import os
import signal
import socket

import pytest

from conftest import NAMED, SECURITY_MODULE, free_port, port_accepts, server_conf, wait_until


def listening(pid):
    """{inode: (family, port)} of the listening TCP sockets the process holds."""
    held = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            held[target[8:-1]] = fd
    found = {}
    for family, table in (("ipv4", "tcp"), ("ipv6", "tcp6")):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and inode in held:
                    found[inode] = (family, int(local.rsplit(":", 1)[1], 16), held[inode])
    return found


def nonblocking(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
    return bool(flags & os.O_NONBLOCK)


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("line, error", [
    ("Listen", "Listen requires 1 or 2 arguments."),
    ("Listen 80 http extra", "Listen requires 1 or 2 arguments."),
    ("Listen [::1", "Invalid address or port"),
    ("Listen 127.0.0.1:http", "Invalid address or port"),
    ("Listen [fe80::1%eth0]:8080", "Scope id is not supported"),
    ("Listen 127.0.0.1", "Port must be specified"),
    ("Listen 127.0.0.1:0", "Port must be specified"),
    ("ListenBacklog 0", "ListenBacklog must be > 0"),
    ("ListenBacklog -5", "ListenBacklog must be > 0"),
    ("SendBufferSize 100", "SendBufferSize must be >= 512 bytes, or 0 for system default."),
    ("SendBufferSize -1", "SendBufferSize must be >= 512 bytes, or 0 for system default."),
    ("ReceiveBufferSize 511", "ReceiveBufferSize must be >= 512 bytes, or 0 for system default."),
])
def test_directive_errors(server_root, line, error):
    server_root.write_conf(SECURITY_MODULE + line + "\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    assert result.stderr_lines[-1] == error, result
    assert "VQ00526: Syntax error on line 2 of" in result.stderr, result


@pytest.mark.parametrize("lines", [
    ["Listen *:{port}", "ListenBacklog 1", "SendBufferSize 0", "ReceiveBufferSize 0"],
    ["Listen 127.0.0.1:{port} HTTPS", "SendBufferSize 512", "ReceiveBufferSize 65536"],
    ["Listen 443"],
], ids=["wildcard-and-defaults", "protocol-and-sizes", "port-443"])
def test_accepted_directives(server_root, lines):
    port = free_port()
    server_root.write_conf(SECURITY_MODULE + "".join(l.format(port=port) + "\n" for l in lines) +
                           NAMED)
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    assert result.stderr_lines == ["Syntax OK"]


def test_port_in_use_is_named_and_stops_the_start(server_root):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        server_root.write_conf(server_conf(port))
        result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode == 1, result
    assert result.stderr_lines == [
        f"(98)Address already in use: VQ00072: make_sock: could not bind to address 127.0.0.1:{port}",
        "no listening sockets available, shutting down",
        "VQ00015: Unable to open logs"], result
    assert not (server_root.path / "logs" / "velkord.pid").exists()


@pytest.mark.parametrize("args", [["-t"], ["-D", "FOREGROUND"]], ids=["check", "start"])
def test_a_name_that_does_not_resolve_names_the_resolver_failure(server_root, args):
    # The empty label fails inside the resolver, so no query leaves the
    # machine (the resolver asks the name server about any .invalid name).
    name = "no-such-host..invalid"
    with pytest.raises(socket.gaierror) as lookup:
        socket.getaddrinfo(name.encode(), 80, type=socket.SOCK_STREAM)
    server_root.write_conf(SECURITY_MODULE + f"Listen {name}:80\n")
    result = server_root.velkord(*args)
    assert result.returncode == 1, result
    reason = f"(EAI {abs(lookup.value.errno)}){lookup.value.strerror}"
    assert result.stderr_lines[0].endswith(
        f"] {reason}: VQ00077: alloc_listener: failed to set up sockaddr for {name}"), result
    assert result.stderr_lines[-1] == "Listen setup failed", result


def test_start_up_errors_go_to_the_file_of_dash_E(server_root):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        server_root.write_conf(server_conf(port))
        result = server_root.velkord("-E", "logs/startup.log", "-D", "FOREGROUND")
    assert result.returncode == 1, result
    assert result.stderr == ""
    logged = (server_root.path / "logs" / "startup.log").read_text().splitlines()
    assert f"make_sock: could not bind to address 127.0.0.1:{port}" in logged[0], logged
    assert logged[1:] == ["no listening sockets available, shutting down", "VQ00015: Unable to open logs"]


def test_the_same_address_twice_fails_at_the_second_bind(server_root):
    port = free_port()
    server_root.write_conf(server_conf(port, f"Listen 127.0.0.1:{port}\n"))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode == 1, result
    assert (f"(98)Address already in use: VQ00072: make_sock: could not bind to address "
            f"127.0.0.1:{port}") in result.stderr_lines, result


def test_wildcard_is_one_socket_for_both_families(server_root, running_server):
    if not has_ipv6():
        pytest.skip("no IPv6 on this machine")
    port = free_port()
    server = running_server(conf=SECURITY_MODULE + f"Listen {port}\nErrorLog logs/error_log\n", port=port)
    # The IPv6 wildcard takes IPv4-mapped connections: the IPv4 one is dropped.
    assert [(family, p) for family, p, _ in listening(server.pid).values()] == [("ipv6", port)]
    assert port_accepts(port, "127.0.0.1") and port_accepts(port, "::1")
    server.stop()


def test_several_sockets_are_non_blocking(running_server):
    # Several sockets are polled, so none may block. (A single one is opened
    # blocking, but the children's listener threads, which share its open
    # file, switch it to non-blocking as soon as they start.)
    ports = [free_port() for _ in range(2)]
    server = running_server(f"Listen 127.0.0.1:{ports[1]}\n", port=ports[0])
    held = listening(server.pid)
    assert sorted(p for _, p, _ in held.values()) == sorted(ports)
    assert {nonblocking(server.pid, fd) for _, _, fd in held.values()} == {True}
    server.stop()


def test_restart_keeps_kept_lines_and_closes_removed_ones(server_root, running_server):
    kept, removed = free_port(), free_port()
    server = running_server(f"Listen 127.0.0.1:{removed}\n", port=kept)
    before = {p: inode for inode, (_, p, _) in listening(server.pid).items()}
    assert set(before) == {kept, removed}
    server_root.write_conf(server_conf(kept))
    server.kill(signal.SIGHUP)
    wait_until(lambda: "VQ00494" in server.log_text(), what="the restart")
    wait_until(lambda: not port_accepts(removed), what="the removed socket to close")
    after = {p: inode for inode, (_, p, _) in listening(server.pid).items()}
    assert after == {kept: before[kept]}
    assert port_accepts(kept)
    server.stop()


def test_started_programs_do_not_hold_the_listening_sockets(server_root, running_server):
    # The log program lists its own descriptors, then reads its input.
    program = '"|$ls -l /proc/self/fd > logs/fds; exec cat > /dev/null"'
    server = running_server(f"ErrorLog {program}\n")
    fds = server_root.path / "logs" / "fds"
    wait_until(lambda: fds.exists() and fds.read_text().strip(), what="the program's listing")
    assert "socket:" not in fds.read_text(), fds.read_text()
    server.stop()
