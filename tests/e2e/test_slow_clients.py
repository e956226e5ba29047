"""Slow clients hold no worker: request heads trickled in, bodies nobody
waits for, readers that drain a large file slowly and thousands of idle
kept-alive connections all wait in the listener, while a normal request is
answered at once; a client below its RequestPace is answered 408, closed
and logged once."""
import os
import re
import resource
import socket
import time

import pytest

from conftest import public_docroot, wait_until

SMALL = b"small file\n"
BIG_SIZE = 10 * 1024 * 1024


@pytest.fixture
def docroot():
    files = {"small.txt": SMALL, "big.bin": os.urandom(1024) * (BIG_SIZE // 1024)}
    with public_docroot("vkslow", files) as path:
        yield path


def few_workers(docroot, extra=""):
    # Four workers in one child, room for far more connections.
    return (f'DocumentRoot "{docroot}"\nStartServers 1\nMinSpareThreads 1\n'
            "ThreadsPerChild 4\nMaxRequestWorkers 4\nAsyncRequestWorkerFactor 1000\n"
            "Timeout 30\nKeepAliveTimeout 30\nMaxKeepAliveRequests 0\nTraceEnable extended\n"
            + extra)


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def get(sock, path=b"/small.txt"):
    sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, head
        head += chunk
    head, _, body = head.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk
        body += chunk
    return head.split(b"\r\n")[0], body


def answered_quickly(port):
    """A normal request is answered within a second (tried a few times, so
    that one unlucky scheduling does not decide)."""
    for _ in range(5):
        started = time.monotonic()
        with connect(port, timeout=5) as s:
            status, body = get(s)
        assert (status, body) == (b"HTTP/1.1 200 OK", SMALL)
        if time.monotonic() - started < 1.0:
            return True
    return False


def read_to_end(sock):
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def slow_head(port):
    s = connect(port)
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Trickle: ")
    return s


def slow_body(port):
    s = connect(port)
    s.sendall(b"POST /small.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 8192\r\n\r\nab")
    return s


def slow_reader(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    return s


@pytest.mark.parametrize("kind, extra", [
    (slow_head, ""), (slow_body, ""), (slow_reader, ""), (slow_reader, "EnableSendfile On\n"),
], ids=["head", "body", "reader", "reader-sendfile"])
def test_slow_clients_leave_the_workers_free(running_server, docroot, kind, extra):
    server = running_server(few_workers(docroot, extra))
    clients = []
    try:
        for _ in range(150):
            clients.append(kind(server.port))
        # A trickled byte on every head, so that they are all under way.
        for s in clients:
            if kind is slow_head:
                s.sendall(b"x")
        assert answered_quickly(server.port)
        if kind is slow_reader:
            # Still being written, in the listener's hands.
            s = clients[0]
            assert len(s.recv(65536)) > 0
        assert answered_quickly(server.port)
    finally:
        for s in clients:
            s.close()


PACED = "RequestPace head 1:2 100\nRequestPace body 1 100\n"


@pytest.mark.parametrize("request_bytes, trickle, message", [
    # The head: part of a request line, part of the header fields, and
    # header bytes trickled below 100 bytes per second.
    (b"GET /small.txt HT", b"", "VQ10050"),
    (b"GET /small.txt HTTP/1.1\r\nHost: t\r\n", b"", "VQ10050"),
    (b"GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Slow: ", b"a", "VQ10050"),
    # A body a handler reads (an extended TRACE), stalled after 3 bytes.
    (b"TRACE / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc", b"", "VQ10051"),
])
def test_below_the_pace_answers_408_and_logs_once(running_server, docroot, request_bytes,
                                                  trickle, message):
    server = running_server(few_workers(docroot, PACED))
    with connect(server.port) as s:
        s.sendall(request_bytes)
        started = time.monotonic()
        if trickle:
            # Ten bytes a second: well below the pace, but never silent.
            s.settimeout(0.1)
            answer = b""
            while time.monotonic() - started < 8 and not answer:
                try:
                    s.sendall(trickle)
                    answer = s.recv(65536)
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    break
            s.settimeout(10)
            answer += read_to_end(s)
        else:
            answer = read_to_end(s)
        elapsed = time.monotonic() - started
    assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer[:200]
    assert b"Connection: close" in answer
    # The pace allows 1 second plus the bytes' share, at most 2.
    assert 0.9 < elapsed < 6, elapsed
    wait_until(lambda: message in server.log_text(), what="the pace message")
    assert server.log_text().count(message) == 1
    assert answered_quickly(server.port)


def test_a_client_within_the_pace_is_served(running_server, docroot):
    server = running_server(few_workers(docroot, PACED))
    with connect(server.port) as s:
        # Twenty bytes in 0.6 seconds: slow, but well within one second.
        for piece in (b"GET /small.txt HTTP/1.1\r\n", b"Host: t\r\n", b"\r\n"):
            s.sendall(piece)
            time.sleep(0.3)
        assert get(s, b"/small.txt") == (b"HTTP/1.1 200 OK", SMALL)


def test_thousands_of_idle_kept_alive_connections_are_all_answered(running_server, docroot):
    count = 3000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 200:
        pytest.skip(f"the descriptor limit ({hard}) is below {count + 200}")
    if soft != resource.RLIM_INFINITY and soft < count + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (count + 200, hard))
    server = running_server(few_workers(docroot, "ListenBacklog 4096\n"))
    sockets = []
    try:
        deadline = time.monotonic() + 120
        for _ in range(count):
            s = connect(server.port)
            assert get(s) == (b"HTTP/1.1 200 OK", SMALL)
            sockets.append(s)
            assert time.monotonic() < deadline, "the connections took too long"
        assert answered_quickly(server.port)
        # Every one of them is still kept alive and gets its next answer.
        for s in sockets:
            assert get(s) == (b"HTTP/1.1 200 OK", SMALL)
            assert time.monotonic() < deadline, "the second round took too long"
    finally:
        for s in sockets:
            s.close()
