"""How velkord ends a connection after its last answer: closed at once when
the client can send nothing more that would go unread, lingering (the
client's further bytes drained in silence) when it may still be sending.
A socket closed at once answers the client's next bytes with a reset."""
import socket
import time

import pytest
from conftest import public_docroot

HOST = b"Host: x\r\n"

# (name, bytes sent before the answer is read, closed at once)
CASES = [
    ("GET with Connection: close",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n", True),
    ("HTTP/1.0 GET", b"GET /f.txt HTTP/1.0\r\n\r\n", True),
    ("missing file", b"GET /none.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n", True),
    ("whole body read and dropped",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\nContent-Length: 5\r\n\r\nabcde",
     True),
    ("whole chunked body read and dropped",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nabcde\r\n0\r\n\r\n", True),
    ("body still on its way",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\nContent-Length: 1000000\r\n\r\n"
     b"abcde", False),
    ("body not invited by 100-continue",
     b"POST /f.txt HTTP/1.1\r\n" + HOST + b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
     False),
    ("request buffered behind the last one",
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n"
     b"GET /f.txt HTTP/1.1\r\n" + HOST + b"\r\n", False),
]


@pytest.fixture(scope="module")
def docroot():
    with public_docroot("vkclose", {"f.txt": b"file\n"}) as path:
        yield path


def read_to_end(s):
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    return out


def reset_after_more_bytes(s, watch):
    """True once the server resets the connection in answer to further
    bytes; False if it has not within watch seconds."""
    deadline = time.monotonic() + watch
    while time.monotonic() < deadline:
        try:
            s.sendall(b"x")
            # After the end of the stream recv returns at once: b"" while
            # the server still reads, a reset once it has closed.
            s.recv(1)
        except (ConnectionResetError, BrokenPipeError):
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("name,request_bytes,at_once", CASES, ids=[c[0] for c in CASES])
def test_close_after_last_answer(running_server, docroot, name, request_bytes, at_once):
    server = running_server(f'DocumentRoot "{docroot}"\n')
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(request_bytes)
        answer = read_to_end(s)
        assert answer.startswith(b"HTTP/1.1 "), answer[:80]
        # A close at once resets within milliseconds; a lingering server
        # drains for seconds.
        assert reset_after_more_bytes(s, 5 if at_once else 1) == at_once


def test_server_side_close_keeps_an_answer_whole(running_server):
    """The server ends the connection on its own (MaxKeepAliveRequests)
    while the client, expecting keep-alive, has already sent its next
    request: that unread request must not make the close reset the last,
    large answer before it has all left."""
    size = 16 * 1024 * 1024
    with public_docroot("vkclosebig", {"big.bin": b"b" * size}) as docroot:
        answer = read_large_answer_after_server_close(running_server, docroot)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert b"Connection: close" in head, head
    assert len(body) == size


def read_large_answer_after_server_close(running_server, docroot):
    server = running_server(f'DocumentRoot "{docroot}"\nMaxKeepAliveRequests 1\n')
    get = b"GET /big.bin HTTP/1.1\r\n" + HOST + b"\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(b"HEAD /big.bin HTTP/1.1\r\n" + HOST + b"\r\n")
        first = b""
        while b"\r\n\r\n" not in first:
            chunk = s.recv(65536)
            assert chunk, first
            first += chunk
        s.sendall(get)
        # The server is still writing when the next request arrives.
        time.sleep(0.5)
        s.sendall(get)
        answer = b""
        try:
            while chunk := s.recv(1 << 20):
                answer += chunk
        except ConnectionResetError:
            pass
    return answer
