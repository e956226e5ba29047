"""How velkord frames requests that other HTTP readers could read another
way: each case is sent on a raw socket with a request pipelined behind it,
and the exact status line and whether the connection survives (the
pipelined request answered) are checked."""
import re
import socket
import time

import pytest
from conftest import free_port, public_docroot

HOST = b"Host: x\r\n"
NEXT = b"GET /next.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
BAD = "HTTP/1.1 400 Bad Request"
OK = "HTTP/1.1 200 OK"

# (name, request, status line, connection stays open)
CASES = [
    # Folded framing and Host fields are refused; other folds are joined.
    ("folded Transfer-Encoding",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
     BAD, False),
    ("folded Transfer-Encoding value",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"transfer-encoding: gzip,\r\n\tchunked\r\n\r\n"
     b"0\r\n\r\n", BAD, False),
    ("folded Content-Length",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Content-Length:\r\n 3\r\n\r\nabc", BAD, False),
    ("folded Host",
     b"GET /f.txt HTTP/1.1\r\nHost:\r\n x\r\n\r\n", BAD, False),
    ("folded Host continued",
     b"GET /f.txt HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", BAD, False),
    ("folded other field",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"X-Note: a\r\n b\r\n\r\n", OK, True),
    # Only HTTP/1.x is framed as HTTP/1.x; the version name is upper case.
    ("HTTP/2.0", b"GET /f.txt HTTP/2.0\r\n" + HOST + b"\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", False),
    ("HTTP/3.1", b"GET /f.txt HTTP/3.1\r\n" + HOST + b"\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", False),
    ("HTTP/0.8", b"GET /f.txt HTTP/0.8\r\n" + HOST + b"\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", False),
    ("HTTP/0.9 with a protocol", b"GET /f.txt HTTP/0.9\r\n" + HOST + b"\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", False),
    ("HTTP/10.1", b"GET /f.txt HTTP/10.1\r\n" + HOST + b"\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported", False),
    ("HTTP/1.10", b"GET /f.txt HTTP/1.10\r\n" + HOST + b"\r\n", OK, True),
    ("lower-case http/1.1", b"GET /f.txt http/1.1\r\n" + HOST + b"\r\n", BAD, False),
    ("Http/1.1", b"GET /f.txt Http/1.1\r\n" + HOST + b"\r\n", BAD, False),
    ("FOO/1.1", b"GET /f.txt FOO/1.1\r\n" + HOST + b"\r\n", BAD, False),
    ("HTTP/1", b"GET /f.txt HTTP/1\r\n" + HOST + b"\r\n", BAD, False),
    ("HTTP/1.1000", b"GET /f.txt HTTP/1.1000\r\n" + HOST + b"\r\n", BAD, False),
    # 100-continue without a body: nothing to wait for, the connection stays.
    ("100-continue without a body",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"Expect: 100-continue\r\n\r\n", OK, True),
    ("100-continue with Content-Length 0",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Expect: 100-Continue\r\nContent-Length: 0\r\n\r\n",
     OK, True),
    ("100-continue with a body not asked for",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
     OK, False),
    # A body nobody reads is read and dropped while small; a large one is
    # not waited for: the answer comes at once and the connection closes.
    ("small body nobody reads",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Content-Length: 5\r\n\r\nabcde", OK, True),
    ("announced large body nobody reads",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Content-Length: 1000000000\r\n\r\nabcde", OK, False),
    ("large chunked body nobody reads",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
     b"19000\r\n" + b"x" * 0x19000 + b"\r\n0\r\n\r\n", OK, False),
    # A line is refused for a bare CR or a NUL in it, or for its length;
    # a lone LF ends a line.
    ("bare CR in a field value",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"X-Note: a\rb\r\n\r\n", BAD, False),
    ("NUL in a field value",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"X-Note: a\x00b\r\n\r\n", BAD, False),
    ("field over LimitRequestFieldSize",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"X-Note: " + b"a" * 8190 + b"\r\n\r\n", BAD, False),
    ("lines ended by LF alone", b"GET /f.txt HTTP/1.1\nHost: x\nX-Note: a\n\n", OK, True),
    # Empty lines before a request line: LimitRequestFields of them (100).
    ("100 empty lines", b"\r\n" * 100 + b"GET /f.txt HTTP/1.1\r\n" + HOST + b"\r\n", OK, True),
    ("101 empty lines", b"\r\n" * 101 + b"GET /f.txt HTTP/1.1\r\n" + HOST + b"\r\n", BAD, False),
    # A chunk size has at most 16 hex digits, leading zeros included.
    ("16-digit chunk size",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
     b"0000000000000003\r\nabc\r\n0\r\n\r\n", OK, True),
    ("17-digit chunk size with leading zeros",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
     b"00000000000000003\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large", False),
]


@pytest.fixture
def docroot():
    with public_docroot("vkframe", {"f.txt": b"file\n", "next.txt": b"next\n"}) as path:
        yield path


@pytest.fixture
def server(running_server, docroot):
    return running_server(f'DocumentRoot "{docroot}"\nTimeout 5\n')


def exchange(port, request):
    """Send the request and NEXT behind it; the bytes until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request + NEXT)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                return out
            out += chunk
        return out


def split_responses(raw):
    """(status line, headers, body) for each response."""
    out = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        assert sep, raw
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" not in headers:
            # Ended by the close.
            out.append((lines[0], headers, rest))
            break
        length = int(headers["content-length"])
        out.append((lines[0], headers, rest[:length]))
        raw = rest[length:]
    return out


@pytest.mark.parametrize("name,request_bytes,status_line,stays_open", CASES,
                         ids=[c[0] for c in CASES])
def test_framing(server, name, request_bytes, status_line, stays_open):
    got = split_responses(exchange(server.port, request_bytes))
    assert got and got[0][0] == status_line, got
    if stays_open:
        assert [g[0] for g in got] == [status_line, OK], got
        assert got[1][2] == b"next\n"
    else:
        assert len(got) == 1, got
        assert got[0][1].get("connection") == "close", got


@pytest.mark.parametrize("cut", [5, 20, 33])
def test_head_arriving_in_pieces(server, cut):
    """A head cut anywhere (the second part sent after a pause) is read as
    one sent whole, and the request behind it too."""
    head = b"GET /f.txt HTTP/1.1\r\n" + HOST + b"X-Note: a\r\n\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head[:cut])
        time.sleep(0.2)
        s.sendall(head[cut:] + NEXT)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    got = split_responses(out)
    assert [g[0] for g in got] == [OK, OK], got
    assert [g[2] for g in got] == [b"file\n", b"next\n"]


def test_http09_bare_request_line_still_served(server):
    assert exchange(server.port, b"GET /f.txt\r\n") == b"file\n"


def test_shipped_configuration_refuses_trace_and_large_bodies(server_root, running_server,
                                                             docroot):
    server_root.copy_shipped_conf()
    port = free_port()
    shipped = (server_root.path / "conf" / "velkord.conf").read_text()
    conf, listens = re.subn(r"(?m)^Listen\s.*$", f"Listen 127.0.0.1:{port}", shipped)
    conf, roots = re.subn(r"(?m)^DocumentRoot\s.*$", f'DocumentRoot "{docroot}"', conf)
    assert listens == 1 and roots == 1, shipped
    server = running_server(conf=conf, port=port)
    for request, status_line in [
            (b"TRACE /f.txt HTTP/1.1\r\nHost: x\r\nCookie: secret\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed"),
            (b"POST /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741825\r\n\r\n",
             "HTTP/1.1 413 Request Entity Too Large"),
            (b"POST /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", OK)]:
        got = split_responses(exchange(server.port, request))
        assert got[0][0] == status_line, got
        assert b"secret" not in got[0][2]
