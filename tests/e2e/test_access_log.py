"""The access-log module: lines written per request, read back field by
field, through a file and through vkroll; conditions, formats, and what
happens when a log cannot take lines."""
import datetime
import os
import re
import signal
import socket
import time

import pytest

from conftest import (binary, free_port, process_alive, public_docroot, server_conf,
                      wait_until)

LOG = "LoadModule kol_ora_module modules/kol_ora.so\n"
ENVTEST = "LoadModule envtest_module modules/mod_envtest.so\n"

FIELD = r'"((?:[^"\\]|\\.)*)"'
COMBINED = re.compile(r'^(\S+) (\S+) (\S+) \[([^\]]+)\] ' + FIELD + r' (\d{3}) (\d+|-) '
                      + FIELD + " " + FIELD + "$")


def unescape(text):
    """The bytes a logged field stands for: \\" \\\\ and \\xhh undone."""
    out = bytearray()
    i = 0
    raw = text.encode("ascii")
    while i < len(raw):
        if raw[i:i + 1] == b"\\":
            if raw[i + 1:i + 2] == b"x":
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
            else:
                out += raw[i + 1:i + 2]
                i += 2
        else:
            out += raw[i:i + 1]
            i += 1
    return bytes(out)


def parse_combined(line):
    m = COMBINED.match(line)
    assert m, f"not a combined line: {line!r}"
    host, ident, user, when, request, status, size, referer, agent = m.groups()
    return {"host": host, "ident": ident, "user": user,
            "time": datetime.datetime.strptime(when, "%d/%b/%Y:%H:%M:%S %z"),
            "request": unescape(request), "status": int(status),
            "size": None if size == "-" else int(size),
            "referer": unescape(referer), "agent": unescape(agent)}


def exchange(port, raw):
    """Send raw bytes, read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def body_length(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return len(body)


def lines_of(path, count):
    """Wait for at least count complete lines in path; return them."""
    def enough():
        if not path.exists():
            return None
        text = path.read_bytes().decode("ascii")
        lines = text.splitlines()
        return lines if len(lines) >= count and text.endswith("\n") else None
    return wait_until(enough, what=f"{count} lines in {path.name}")


@pytest.fixture
def docroot():
    with public_docroot("vkalog", {"a.txt": "hello\n", "big.bin": b"z" * 100000}) as path:
        yield path


# (raw request, the request line it logs, status)
HOSTILE = [
    (b'GET /a.txt HTTP/1.1\r\nHost: h\r\nReferer: http://ref/"x"\r\n'
     b'User-Agent: agent \\ "quoted" \xe9t\xe9\r\nConnection: close\r\n\r\n',
     b"GET /a.txt HTTP/1.1", 200),
    (b'GET /q?"x"\\\x01\x1b[31m\xff HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n',
     b'GET /q?"x"\\\x01\x1b[31m\xff HTTP/1.1', 400),
    (b"GET /a\tb HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", b"GET /a\tb HTTP/1.1", 400),
    (b"HEAD /missing HTTP/1.0\r\n\r\n", b"HEAD /missing HTTP/1.0", 404),
    (b"HEAD /a.txt HTTP/1.0\r\n\r\n", b"HEAD /a.txt HTTP/1.0", 200),
    (b"GET /big.bin HTTP/1.0\r\nUser-Agent: x\r\n\r\n", b"GET /big.bin HTTP/1.0", 200),
]


def check_hostile_lines(lines, responses, started):
    # Each worker thread writes its own lines: the order between requests
    # served by different threads is not kept.
    assert len(lines) == len(HOSTILE), lines
    by_request = {}
    for line in lines:
        # One line per request whatever it held: nothing the client sent
        # leaves the field or the line.
        assert all(32 <= ord(c) < 127 for c in line), line
        got = parse_combined(line)
        by_request[got["request"]] = got
    for (raw, request_line, status), response in zip(HOSTILE, responses):
        got = by_request[request_line]
        assert got["host"] == "127.0.0.1" and got["ident"] == "-" and got["user"] == "-"
        assert got["status"] == status
        body = body_length(response) if not raw.startswith(b"HEAD") else 0
        assert got["size"] == (body or None)
        assert abs(got["time"].timestamp() - started) < 120
    first = by_request[HOSTILE[0][1]]
    assert first["referer"] == b'http://ref/"x"'
    assert first["agent"] == b'agent \\ "quoted" \xe9t\xe9'
    assert by_request[HOSTILE[3][1]]["agent"] == b"-"


def test_combined_lines_read_back_from_a_file(running_server, docroot):
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLog logs/access combined\n')
    started = time.time()
    responses = [exchange(server.port, raw) for raw, _, _ in HOSTILE]
    lines = lines_of(server.root.path / "logs" / "access", len(HOSTILE))
    check_hostile_lines(lines, responses, started)


def test_combined_lines_read_back_through_vkroll(running_server, docroot):
    vkroll = binary("vkroll")
    server = running_server(LOG + f'DocumentRoot "{docroot}"\n'
                            f'AccessLog "|{vkroll} -f logs/rolled 86400" combined\n')
    started = time.time()
    responses = [exchange(server.port, raw) for raw, _, _ in HOSTILE]
    logs = server.root.path / "logs"

    def rolled():
        files = sorted(logs.glob("rolled.*"))
        text = "".join(p.read_text() for p in files)
        return text.splitlines() if text.count("\n") >= len(HOSTILE) else None
    lines = wait_until(rolled, what="vkroll's file")
    check_hostile_lines(lines, responses, started)


def test_format_items(running_server, docroot):
    server = running_server(
        LOG + f'DocumentRoot "{docroot}"\nServerName www.example.test\n'
        'AccessLogFormat "%a|%A|%{local}p|%m|%U|%q|%H|%>s|%B|%b|%{Content-Length}o|%{X-In}i|%v|%V|'
        '%X|%k|%P|%D|%{us}T|%f|%% \\"%{X-Missing}i\\"|%I|%O" items\n'
        "AccessLog logs/items items\n")
    moved = []
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        for path in ("/a.txt?x=1&y", "/missing"):
            request = f"GET {path} HTTP/1.1\r\nHost: Other.Example\r\nX-In: in|put\r\n\r\n"
            s.sendall(request.encode())
            data = b""
            while not re.search(rb"\r\n\r\n(hello\n|.*</html>\n)$", data, re.S):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            moved.append([str(len(request)), str(len(data))])
    lines = sorted(lines_of(server.root.path / "logs" / "items", 2), key=lambda l: "/missing" in l)
    first, second = (line.split("|") for line in lines)
    # "in|put" adds a field: the header holds a "|".
    assert first[:15] == ["127.0.0.1", "127.0.0.1", str(server.port), "GET", "/a.txt",
                          "?x=1&y", "HTTP/1.1", "200", "6", "6", "6", "in", "put",
                          "www.example.test", "other.example"]
    # Kept alive, counted as the error log counts: this response included.
    assert first[15:17] == ["+", "1"] and second[15:17] == ["+", "2"]
    assert int(first[17]) in server.children()
    assert 0 <= int(first[18]) < 60_000_000 and 0 <= int(first[19]) < 60_000_000
    assert first[20:22] == [f"{docroot}/a.txt", '% "-"']
    # Bytes read and sent for each request, head included.
    assert [first[22:], second[22:]] == moved
    error_page = int(second[10])
    assert second[4:11] == ["/missing", "", "HTTP/1.1", "404", str(error_page),
                            str(error_page), str(error_page)]


def test_several_logs_and_conditions(running_server, docroot):
    server = running_server(
        LOG + ENVTEST + f'DocumentRoot "{docroot}"\n'
        "AccessLogFormat \"%U\"\n"
        "AccessLog logs/all\n"
        "AccessLog logs/quiet unless-env=quiet\n"
        "AccessLog logs/marked \"marked %U\" if-env=mark\n"
        "AccessLog logs/all \"again %U\"\n")
    for path, env in (("/1", ""), ("/2", "quiet"), ("/3", "mark"), ("/4", "quiet,mark")):
        exchange(server.port, f"GET {path} HTTP/1.0\r\nX-Test-Env: {env}\r\n\r\n".encode())
    logs = server.root.path / "logs"
    # Two entries for one file share it, each line whole.
    assert sorted(lines_of(logs / "all", 8)) == sorted(
        [f"/{n}" for n in range(1, 5)] + [f"again /{n}" for n in range(1, 5)])
    assert sorted(lines_of(logs / "quiet", 2)) == ["/1", "/3"]
    assert sorted(lines_of(logs / "marked", 2)) == ["marked /3", "marked /4"]


def test_a_graceful_restart_loses_no_line(running_server, docroot):
    vkroll = binary("vkroll")
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLogFormat "%U %P"\n'
                            "AccessLog logs/file\n"
                            f'AccessLog "|{vkroll} -f logs/rolled 86400"\n')
    old_children = server.wait_children(3)
    sent = 0
    # The restart comes well within the second in which these lines wait
    # in the old children's buffers; the children write them as they end.
    for n in range(40):
        exchange(server.port, f"GET /a.txt?{n} HTTP/1.0\r\n\r\n".encode())
        sent += 1
    server.kill(signal.SIGUSR1)
    wait_until(lambda: "VQ00493" in server.log_text(), what="the graceful restart")
    wait_until(lambda: not set(old_children) & set(server.children()),
               what="the old children to end")
    for n in range(20):
        exchange(server.port, f"GET /a.txt?new{n} HTTP/1.0\r\n\r\n".encode())
        sent += 1
    logs = server.root.path / "logs"
    lines = lines_of(logs / "file", sent)
    assert len(lines) == sent
    pids = {int(line.split()[1]) for line in lines}
    assert pids & set(old_children) and pids - set(old_children), "both generations wrote"

    def rolled():
        text = "".join(p.read_text() for p in sorted(logs.glob("rolled.*")))
        return text.splitlines() if text.count("\n") >= sent else None
    assert sorted(wait_until(rolled, what="vkroll's lines")) == sorted(lines)
    # The program outlived the restart: never started again.
    assert "VQ00106" not in server.log_text()


def test_a_graceful_stop_writes_what_is_buffered(running_server, docroot):
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLogFormat "%U%q"\n'
                            "AccessLog logs/file\n")
    for n in range(30):
        exchange(server.port, f"GET /a.txt?{n} HTTP/1.0\r\n\r\n".encode())
    server.stop(signal.SIGWINCH)
    lines = (server.root.path / "logs" / "file").read_text().splitlines()
    assert sorted(lines) == sorted(f"/a.txt?{n}" for n in range(30))


def test_a_full_disk_costs_lines_not_service(running_server, docroot):
    server = running_server(LOG + f'DocumentRoot "{docroot}"\n'
                            "AccessLog /dev/full\nAccessLog logs/ok\n")
    for n in range(30):
        assert exchange(server.port, b"GET /a.txt HTTP/1.0\r\n\r\n").endswith(b"hello\n")
    lines_of(server.root.path / "logs" / "ok", 30)
    wait_until(lambda: "VQ10150" in server.log_text(), what="the report of lost lines")
    server.stop()
    log = server.log_text()
    # Each child tells once when its loss starts, and its count once as it
    # ends.
    starts = re.findall(r"\[pid (\d+):[^]]*\] \(28\)No space left on device: VQ10150: ", log)
    ends = re.findall(r"\[pid (\d+):[^]]*\] VQ10152: access log /dev/full: (\d+) lines were lost",
                      log)
    assert starts and len(starts) == len(set(starts)), log
    assert sorted(starts) == sorted(pid for pid, _ in ends), log
    assert sum(int(n) for _, n in ends) == 30, log


def stop_at_once(server, how):
    """An immediate stop, by -k stop, SIGTERM, or a terminal's ^C (SIGINT
    to every process of the server)."""
    children = server.children()
    if how == "k-stop":
        result = server.root.velkord("-k", "stop")
        assert result.returncode == 0, result
    elif how == "TERM":
        server.kill(signal.SIGTERM)
    else:
        for pid in [server.pid] + children:
            os.kill(pid, signal.SIGINT)
    assert server.wait_exit() == 0
    for child in children:
        wait_until(lambda: not process_alive(child), what=f"child {child} to end")
    server.abandon()


@pytest.mark.parametrize("how", ["k-stop", "TERM", "INT"])
def test_an_immediate_stop_writes_what_is_buffered(running_server, docroot, how):
    log = None
    for round in range(3):
        server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLogFormat "%U%q"\n'
                                "AccessLog logs/file\n")
        log = server.root.path / "logs" / "file"
        sent = [f"/a.txt?{round}-{n}" for n in range(20)]
        for target in sent:
            exchange(server.port, f"GET {target} HTTP/1.0\r\n\r\n".encode())
        stop_at_once(server, how)
        assert sorted(log.read_text().splitlines()) == sorted(sent), f"round {round}"
        assert "VQ00052" not in server.log_text()
        log.unlink()


FULL_AND_OK = "AccessLog /dev/full\nAccessLog logs/ok\n"
ONE_CHILD = "StartServers 1\nMinSpareThreads 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"


def lost_line_reports(server):
    return [(int(pid), int(n)) for pid, n in re.findall(
        r"\[pid (\d+):[^]]*\] VQ10152: access log /dev/full: (\d+) lines were lost",
        server.log_text())]


def test_a_worker_held_in_a_module_does_not_hold_up_the_log(running_server, docroot):
    line_port = free_port()
    server = running_server(LOG + ONE_CHILD + "LoadModule lineproto_module modules/mod_lineproto.so\n"
                            f"Listen 127.0.0.1:{line_port}\nLineProtocolPort {line_port}\n"
                            f'DocumentRoot "{docroot}"\n' + FULL_AND_OK)
    [child] = server.wait_children(1)
    held = socket.create_connection(("127.0.0.1", line_port), timeout=60)
    held.sendall(b"HOLD 60000\n")
    for n in range(20):
        exchange(server.port, f"GET /a.txt?{n} HTTP/1.0\r\n\r\n".encode())
    started = time.monotonic()
    server.kill(signal.SIGTERM)
    assert server.wait_exit() == 0
    # Before the parent's SIGKILL at 9 s, with the child's cleanups run.
    assert time.monotonic() - started < 8.5
    held.close()
    server.abandon()
    log = server.log_text()
    assert "VQ00046" not in log
    assert re.search(rf"\[pid {child}:[^]]*\] VQ10440: 1 of the worker threads did not end", log), log
    assert len((server.root.path / "logs" / "ok").read_text().splitlines()) == 20
    assert lost_line_reports(server) == [(child, 20)], log


def test_a_dying_log_program_is_started_again(running_server, server_root, docroot):
    # A program that takes one line and dies.
    script = server_root.write("bin/one-line", "#!/bin/sh\nread line\necho \"$line\" >> "
                               f"{server_root.path}/logs/taken\n")
    script.chmod(0o755)
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLogFormat "%U"\n'
                            f'AccessLog "|{script}"\n')
    taken = server.root.path / "logs" / "taken"
    for n in range(3):
        assert exchange(server.port, f"GET /a.txt?{n} HTTP/1.0\r\n\r\n".encode()).endswith(
            b"hello\n")
        # Each line waits in the pipe until the program is back.
        wait_until(lambda: taken.exists() and len(taken.read_text().splitlines()) == n + 1,
                   timeout=30, what=f"line {n + 1} to be taken")
    assert "VQ00106" in server.log_text()


@pytest.mark.parametrize("directive, message", [
    ('AccessLog logs/a "%h %Z"', 'unknown format item "%Z"'),
    ('AccessLogFormat "%{Referer" broken', "has no closing brace"),
    ('AccessLog logs/a "%i"', "needs a name in braces"),
    ('AccessLog logs/a "%{hours}T"', "the unit is s, ms or us"),
    ('AccessLog logs/a "%{port}p"', "canonical, local or remote"),
    ("AccessLog logs/a nosuchname", 'no format named "nosuchname"'),
    ("AccessLog syslog:nowhere", 'unknown syslog facility "nowhere"'),
    ("AccessLog logs/a common if-env=", "names no variable"),
])
def test_bad_formats_stop_the_start(server_root, directive, message):
    server_root.write_conf(server_conf(8, LOG + directive + "\n"))
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    assert message in result.stderr, result
    assert "line 6 of" in result.stderr, result


@pytest.mark.parametrize("target, why", [
    ("logs/no/such/dir/access", "No such file or directory"),
    ("logs", "Is a directory"),
])
def test_a_log_that_cannot_be_opened_stops_the_start(server_root, target, why):
    server_root.write_conf(server_conf(free_port(), LOG + f"AccessLog {target}\n"))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode == 1, result
    text = result.stderr + (server_root.path / "logs" / "error_log").read_text() \
        if (server_root.path / "logs" / "error_log").exists() else result.stderr
    assert f"cannot open access log {server_root.path / target}: {why}" in text, result


def test_the_shipped_configuration_types_and_logs(server_root, running_server):
    server_root.copy_shipped_conf()
    port = free_port()
    shipped = (server_root.path / "conf" / "velkord.conf").read_text()
    page = (server_root.path / "htdocs" / "index.html").read_bytes()
    conf, listens = re.subn(r"(?m)^Listen\s.*$", f"Listen 127.0.0.1:{port}", shipped)
    with public_docroot("vkshipped", {"index.html": page}) as docroot:
        # The children's identity may not enter the test's own directories.
        conf, roots = re.subn(r"(?m)^DocumentRoot\s.*$", f'DocumentRoot "{docroot}"', conf)
        assert listens == 1 and roots == 1
        running_server(conf=conf, port=port)
        response = exchange(port, b"GET /index.html HTTP/1.0\r\nUser-Agent: shipped\r\n\r\n")
    assert response.startswith(b"HTTP/1.1 200 ")
    assert b"\r\nContent-Type: text/html\r\n" in response
    [line] = lines_of(server_root.path / "logs" / "access_log", 1)
    got = parse_combined(line)
    assert (got["request"], got["status"], got["size"], got["agent"]) == (
        b"GET /index.html HTTP/1.0", 200, body_length(response), b"shipped")


@pytest.mark.parametrize("target, why", [
    ("logs/no/such/dir/access", "cannot open access log"),
    ('"|bin/no-such-program"', "access log program bin/no-such-program cannot be started"),
])
def test_a_restart_to_a_log_that_cannot_be_opened_is_refused(running_server, docroot, target,
                                                             why):
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLog logs/access\n')
    conf = server.root.path / "conf" / "velkord.conf"
    conf.write_text(conf.read_text() + f"AccessLog {target}\n")
    server.kill(signal.SIGUSR1)
    wait_until(lambda: "VQ10020" in server.log_text(), what="the refusal of the restart")
    assert why in server.log_text()
    # The running generation goes on serving and logging.
    assert exchange(server.port, b"GET /a.txt HTTP/1.0\r\n\r\n").endswith(b"hello\n")
    lines_of(server.root.path / "logs" / "access", 1)


def test_a_log_program_that_reads_nothing_costs_lines_not_service(running_server, server_root,
                                                                  docroot):
    script = server_root.write("bin/stuck", "#!/bin/sh\nexec sleep 600\n")
    script.chmod(0o755)
    server = running_server(LOG + f'DocumentRoot "{docroot}"\nAccessLogFormat "%U %{{X-Pad}}i"\n'
                            f'AccessLog "|{script}"\nMaxKeepAliveRequests 0\n')
    pad = "p" * 1000
    count = 200
    # Far more than the pipe holds: every request is still answered.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        for n in range(count):
            s.sendall(f"GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Pad: {pad}\r\n\r\n".encode())
            data = b""
            while not data.endswith(b"hello\n"):
                chunk = s.recv(65536)
                assert chunk, f"request {n} got no answer"
                data += chunk
    wait_until(lambda: "VQ10150" in server.log_text(), what="the report of lost lines")
    server.stop()
    log = server.log_text()
    lost = sum(int(n) for n in re.findall(r"VQ10152: access log \|\S+: (\d+) lines were lost", log))
    # The pipe holds some 64 KiB of the lines; the rest are counted.
    assert count // 2 <= lost < count, log


def test_a_virtual_host_with_logs_of_its_own_writes_only_those(running_server, docroot):
    port = free_port()
    server = running_server(
        LOG + f'DocumentRoot "{docroot}"\nServerName main.test\n'
        'AccessLogFormat "%v %U"\nAccessLog logs/main\n'
        f"<VirtualHost *:{port}>\nServerName own.test\nAccessLog logs/own\n"
        "AccessLog logs/both\n</VirtualHost>\n"
        f"<VirtualHost *:{port}>\nServerName inherits.test\n</VirtualHost>\n"
        "AccessLog logs/both\n", port=port)
    for host in ("own.test", "inherits.test", "own.test"):
        exchange(port, f"GET /a.txt HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                 .encode())
    logs = server.root.path / "logs"
    assert lines_of(logs / "own", 2) == ["own.test /a.txt"] * 2
    # The site without AccessLog writes what the main server writes.
    assert lines_of(logs / "main", 1) == ["inherits.test /a.txt"]
    assert sorted(lines_of(logs / "both", 3)) == ["inherits.test /a.txt"] + ["own.test /a.txt"] * 2


def test_a_stray_signal_to_a_child_does_not_kill_it_through_the_flusher(running_server, docroot):
    # Every thread of a child blocks the signals the server does not use,
    # so one sent to a child by mistake stays pending instead of taking
    # its default action in whichever thread does not block it.
    server = running_server(LOG + ONE_CHILD + f'DocumentRoot "{docroot}"\nAccessLog logs/ok\n')
    [child] = server.wait_children(1)
    os.kill(child, signal.SIGUSR2)
    exchange(server.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
    assert server.children() == [child]
