"""The functions modules call and the server itself does not, through the
handler of tests/modules/mod_iface.cpp: each path runs one of them in a
real child and answers with what it did."""
import grp
import hashlib
import http.client
import os
import pathlib
import pwd
import re
import shutil
import tempfile

import pytest

from conftest import RunningServer, ServerRoot, binary, free_port, process_alive, run, server_conf, wait_until

IFACE = "LoadModule iface_module modules/mod_iface.so\n"
DATA = hashlib.sha256(b"iface").digest() * 4096  # 128 KiB
ALL_BYTES = b"".join(bytes(range(256)) for piece in range(9))
SETTINGS = "# a comment\nName  value\n  Quoted \"two words\" 'and three'\\\n continued\n\nlast"
NOBODY = pwd.getpwnam("nobody")


@pytest.fixture
def iface(sanitizer_env):
    """A server with the module on a root that its unprivileged children
    may enter, with a shared directory they may write. Returns (server,
    shared directory, second port)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vkiface", dir="/tmp"))
    path.chmod(0o755)
    shared = path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    (shared / "data.bin").write_bytes(DATA)
    (shared / "settings.conf").write_text(SETTINGS)
    root = ServerRoot(path, sanitizer_env)
    servers = []

    def start(extra=""):
        port, second = free_port(), free_port()
        root.write_conf(server_conf(port, IFACE + f"Listen 127.0.0.1:{second}\nIfaceDir {shared}\n" + extra))
        servers.append(RunningServer(root, port, "foreground", ()))
        return servers[-1], shared, second

    try:
        yield start
        for server in servers:
            server.stop()
    finally:
        for server in servers:
            if server.process.poll() is None:
                server.process.kill()
                server.process.wait(timeout=30)
        shutil.rmtree(path, ignore_errors=True)


def request(port, path, body=None, conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST" if body is not None else "GET", path, body=body)
    response = conn.getresponse()
    data = response.read()
    if own:
        conn.close()
    return response.status, data


def velkord_root():
    out = run([binary("velkord"), "-V"]).stdout.decode()
    return re.search(r'VELKORD_ROOT="([^"]*)"', out).group(1)


# path, request body (None: GET), expected body (bytes, or a function of
# the server root that gives them)
CASES = [
    ("/iface/rwrite", None, ALL_BYTES),
    ("/iface/rputc", None, b"rputc\x00\xff\x80\n"),
    ("/iface/send-fd?offset=100&len=70000", None, b"[" + DATA[100:70100] + b"]"),
    ("/iface/send-fd?offset=0&len=0", None, b"[]"),
    ("/iface/send-mmap?offset=5000&len=100000", None, b"[" + DATA[5000:105000] + b"]"),
    ("/iface/getline", SETTINGS,
     b"11: <#> <a> <comment>\n11: <Name> <value>\n33: <Quoted> <two words> <and three> <\\>\n"
     b"10: <continued>\n0:\n"),
    ("/iface/getline?fold=1", "Key: one\n two\n\tthree\nNext: x\n",
     b"18: <Key:> <one> <two> <three>\n7: <Next:> <x>\n"),
    ("/iface/getline?size=8", "short\nmuch too long\n", b"5: <short>\n8: (too long)\n"),
    ("/iface/rgetline", "one\r\ntwo\n\nlast", b"3 [one]\n3 [two]\n0 []\nend\n"),
    ("/iface/mime-headers", "X-One: 1\r\nX-Two:  two words \r\nX-Folded: a\r\n b\r\n\r\nbody",
     b"status 200\nX-One: 1\nX-Two: two words\nX-Folded: a b\n"),
    ("/iface/words?kind=stop", "a::b:c", b"<a><b><c>"),
    ("/iface/words?kind=nulls", "a::b:c", b"<a><><b><c>"),
    ("/iface/words?kind=white", "one  two\tthree", b"<one><two><three>"),
    ("/iface/words?kind=conf", "plain \"dq \\\" x\" 'sq' end", b"<plain><dq \" x><sq><end>"),
    ("/iface/varbuf?pieces=3", None, b"12 <<0,1,2,x\x00y>"),
    ("/iface/varbuf?pieces=2000", None,
     lambda root: (lambda t: b"%d " % (len(t) + 3) + b"<<" + t + b">")(
         "".join(f"{i}," for i in range(2000)).encode() + b"x\x00y")),
    ("/iface/cfg-getc", None, (SETTINGS + f"-- {len(SETTINGS)} characters, line 5\n").encode()),
    ("/iface/random-pick?min=5&max=7&count=3000", None, b"lowest 5 highest 7 outside 0\n"),
    ("/iface/random-pick?min=0&max=1&count=1000", None, b"lowest 0 highest 1 outside 0\n"),
    ("/iface/random-pick?min=4294967290&max=4294967295&count=3000", None,
     b"lowest 4294967290 highest 4294967295 outside 0\n"),
    ("/iface/random-pick?min=9&max=9&count=100", None, b"lowest 9 highest 9 outside 0\n"),
    ("/iface/random-pick?min=9&max=3&count=100", None, b"lowest 9 highest 9 outside 0\n"),
    ("/iface/notes", None, b"slot>=core 1 fresh 1 kept 1 beyond none\n"),
    ("/iface/initial", None, b"initial 1\n"),
    ("/iface/names", None,
     lambda root: f'module mod_iface.c\nroot {velkord_root()}\nPidFile: "{root}/logs/velkord.pid"\n'.encode()),
    (f"/iface/ids?user=nobody&group={grp.getgrgid(NOBODY.pw_gid).gr_name}", None,
     f"uid {NOBODY.pw_uid} gid {NOBODY.pw_gid}\n".encode()),
    ("/iface/ids?uid=12345&gid=54321", None, b"uid 12345 gid 54321\n"),
    ("/iface/process", None, f"started with words\n{os.geteuid() and os.geteuid() or NOBODY.pw_uid}\nexit 0\n".encode()),
    ("/iface/wait", None, b"reaped exit 7 normal 1\n"),
]


def test_interface_functions(iface):
    server, shared, _ = iface()
    failures = []
    for path, body, expected in CASES:
        status, data = request(server.port, path, body)
        want = expected(server.root.path) if callable(expected) else expected
        if (status, data) != (200, want):
            failures.append(f"{path}: {status} {data[:300]!r}\n   wanted {want[:300]!r}")
    assert not failures, "\n".join(failures)


def test_random_bytes_fill_what_was_asked(iface):
    server, _, _ = iface()
    draws = [request(server.port, "/iface/random-bytes?n=32")[1] for _ in range(3)]
    for draw in draws:
        assert re.fullmatch(rb"[0-9a-f]{64}", draw), draw
    assert len(set(draws)) == 3


def test_basic_http_header(iface):
    server, _, _ = iface()
    status, data = request(server.port, "/iface/basic-header")
    assert status == 200
    assert re.fullmatch(rb"HTTP/1\.1 404 Not Found\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n"
                        rb"(Server: [^\r\n]+\r\n)?", data), data


def test_custom_response(iface):
    server, _, _ = iface()
    assert request(server.port, "/iface/custom?text=nothing%20here") == (404, b"nothing%20here")
    # A local document is kept as one: an internal redirect answers, in a
    # request that is no longer the initial one.
    assert request(server.port, "/iface/custom?uri=/iface/initial") == (404, b"initial 0\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="children keep the starting identity unless it is root")
def test_mutex_perms_let_the_children_lock(iface):
    server, _, _ = iface()
    # The semaphore set made without them stays root's.
    assert request(server.port, "/iface/mutex-perms") == (
        200, b"proc ok\nglobal ok\nwithout Permission denied\n")


def test_piped_log_gets_a_line_and_ends_when_closed(iface):
    server, shared, _ = iface()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    assert request(server.port, "/iface/pipe-open?text=through-the-pipe", conn=conn) == (
        200, b"one pipe 1 written 1\n")
    text = shared / "pipe.txt"
    wait_until(lambda: text.exists() and text.read_text() == "through-the-pipe\n", what="the line")
    pid = int((shared / "pipe.pid").read_text())
    assert process_alive(pid)
    # Still on the same connection, whose pool would end it otherwise.
    assert request(server.port, "/iface/pipe-close", conn=conn) == (200, b"closed\n")
    wait_until(lambda: not process_alive(pid), what="the log program to end")
    conn.close()


def test_error_log_becomes_standard_error(iface):
    server, shared, _ = iface()
    assert request(server.port, "/iface/log2stderr?text=marker-7") == (200, b"written 1\n")
    assert (shared / "stderr.txt").read_text() == "iface stderr marker-7\n"


def test_close_selected_listeners(iface):
    server, _, second = iface()
    assert request(server.port, "/iface/listeners") == (
        200, b"records 2 kept 2 open 2 then 2\nforeign tag: carrying 0 open 0 descriptors 0\n")
    # Nothing was closed here: both ports still answer.
    for port in (server.port, second):
        assert request(port, "/iface/initial") == (200, b"initial 1\n")


def test_location_section_without_core_record_matches_nothing(iface):
    # A module may hand the core a section vector with no path of its own:
    # the location walk passes over it.
    server, _, _ = iface("IfaceLocation\n")
    assert request(server.port, "/iface/initial") == (200, b"initial 1\n")
