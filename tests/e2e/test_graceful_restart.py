"""Graceful restarts and stops under real traffic: what is in flight arrives
whole, kept-alive clients get their next answer, new connections never wait
for the old children to go, and a child acts on SIGTERM in every state."""
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import port_accepts, process_alive, public_docroot, wait_until

BIG_SIZE = 8 * 1024 * 1024
BIG = hashlib.sha256(b"big").digest() * (BIG_SIZE // 32)
SMALL = b"hello, world\n"


@pytest.fixture
def docroot():
    with public_docroot("vkrestart", {"big.bin": BIG, "small.txt": SMALL}) as path:
        yield path


@pytest.fixture
def site(docroot, running_server):
    def start(extra=""):
        return running_server(f'DocumentRoot "{docroot}"\nEnableSendfile On\n' + extra)
    return start


def generations(server):
    return server.log_text().count("VQ00489")


def graceful_restart(server):
    """SIGUSR1, then wait until the new generation runs and the old
    children have been told to stop."""
    before = generations(server)
    old = set(server.children())
    server.kill(signal.SIGUSR1)
    wait_until(lambda: generations(server) > before, what="the new generation")
    return old


def get(port, path="/small.txt", timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def test_response_in_flight_arrives_whole_across_a_graceful_restart(site):
    server = site()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    s.settimeout(20)
    s.connect(("127.0.0.1", server.port))
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    got = s.recv(65536)
    old = graceful_restart(server)
    # The new children serve while the old one still writes.
    assert get(server.port) == (200, SMALL)
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    assert re.search(rb"(?im)^content-length: %d\r?$" % BIG_SIZE, head), head
    while len(body) < BIG_SIZE:
        chunk = s.recv(1 << 20)
        assert chunk, f"closed after {len(body)} of {BIG_SIZE} bytes"
        body += chunk
    assert body == BIG
    # Its request came before the restart: the connection still answers
    # one more, and says that it closes.
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    rest = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    s.close()
    assert rest.startswith(b"HTTP/1.1 200 ") and rest.endswith(b"\r\n\r\n" + SMALL), rest
    assert re.search(rb"(?im)^connection: close\r?$", rest), rest
    wait_until(lambda: not (old & set(server.children())), what="the old children to exit")


def test_kept_alive_connections_get_their_next_answer(site):
    server = site("KeepAliveTimeout 30\n")
    clients = [http.client.HTTPConnection("127.0.0.1", server.port, timeout=10) for _ in range(12)]
    for c in clients:
        c.request("GET", "/small.txt")
        r = c.getresponse()
        assert (r.status, r.read()) == (200, SMALL)
    old = graceful_restart(server)
    for c in clients:
        # A reset or a cut answer raises here.
        c.request("GET", "/small.txt")
        r = c.getresponse()
        assert (r.status, r.read()) == (200, SMALL)
        assert r.getheader("Connection") == "close"
        c.close()
    wait_until(lambda: not (old & set(server.children())), what="the old children to exit")


class Prober:
    """A fresh connection and request every 20 ms; records failures and the
    slowest answer."""

    def __init__(self, port):
        self.port = port
        self.done = threading.Event()
        self.count = 0
        self.failures = []
        self.slowest = 0.0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set() and self.count < 5000:
            started = time.monotonic()
            try:
                status, body = get(self.port)
                if (status, body) != (200, SMALL):
                    self.failures.append((status, body[:80]))
            except OSError as e:
                self.failures.append(repr(e))
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.count += 1
            time.sleep(0.02)

    def finish(self):
        self.done.set()
        self.thread.join(timeout=30)


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_wrk_across_five_graceful_restarts(site):
    # A worker for every wrk connection in each generation, and room in the
    # scoreboard for both generations at once.
    server = site("StartServers 2\nServerLimit 4\nThreadsPerChild 64\nMaxRequestWorkers 256\n"
                  "MinSpareThreads 64\nMaxSpareThreads 256\nAsyncRequestWorkerFactor 0\n"
                  "MaxKeepAliveRequests 0\n")
    server.wait_children(2)
    prober = Prober(server.port)
    wrk = subprocess.Popen(["wrk", "-t", "2", "-c", "50", "-d", "12s", "--timeout", "30s",
                            f"http://127.0.0.1:{server.port}/small.txt"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(1)
        for _ in range(5):
            graceful_restart(server)
            time.sleep(1)
        out, _ = wrk.communicate(timeout=60)
    finally:
        prober.finish()
        if wrk.poll() is None:
            wrk.kill()
    assert re.search(r"Requests/sec:\s+[0-9.]+", out), out
    assert "Socket errors" not in out, out
    assert "Non-2xx" not in out, out
    assert prober.count > 50 and not prober.failures, prober.failures
    # Never held in the backlog until the parent's next one-second tick.
    assert prober.slowest < 0.8, prober.slowest
    assert generations(server) == 6


def server_side_inode(sock):
    """The inode of the server's end of a loopback connection."""
    ours = sock.getsockname()[1]
    theirs = sock.getpeername()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
            if (local, remote) == (theirs, ours):
                return fields[9]
    return None


def holds(pid, sock):
    """True once process pid has accepted the connection."""
    inode = server_side_inode(sock)
    if not inode or inode == "0":
        return False
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]"
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def half_sent_request(server, child):
    """A connection whose request line is only half sent: once the child has
    accepted it, it holds a worker."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    s.sendall(b"GET /small.txt HT")
    wait_until(lambda: any(holds(c, s) for c in [child] + server.children()),
               what="the child to accept the connection")
    return s


@pytest.mark.parametrize("state", ["serving", "draining"])
def test_child_acts_on_sigterm_at_once(site, state):
    server = site("StartServers 1\nMinSpareThreads 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"
                  "Timeout 60\n")
    [child] = server.wait_children(1)
    held = half_sent_request(server, child)
    if state == "draining":
        # A graceful stop: the child waits for the held request (up to the
        # 60 s Timeout) and no longer reads the pipe of death.
        server.kill(signal.SIGWINCH)
        wait_until(lambda: not port_accepts(server.port), what="the child to stop accepting")
    os.kill(child, signal.SIGTERM)
    wait_until(lambda: not process_alive(child), timeout=3, what="the child to act on SIGTERM")
    held.close()
    if state == "draining":
        assert server.wait_exit(timeout=10) == 0
        server.abandon()
    else:
        server.wait_children(1)
    log = server.log_text()
    assert "VQ00045" not in log and "VQ00046" not in log, log


def test_second_graceful_stop_stops_at_once(site):
    server = site("StartServers 2\nThreadsPerChild 4\nMaxRequestWorkers 8\nMinSpareThreads 1\n"
                  "Timeout 60\n")
    children = server.wait_children(2)
    held = [half_sent_request(server, children[0]) for _ in range(2)]
    server.kill(signal.SIGWINCH)
    wait_until(lambda: not port_accepts(server.port), what="the children to stop accepting")
    started = time.monotonic()
    server.kill(signal.SIGWINCH)
    assert server.wait_exit(timeout=30) == 0
    # Not the escalation's SIGTERM at 3 s nor its SIGKILL at 9 s.
    assert time.monotonic() - started < 2.5
    for s in held:
        s.close()
    for child in children:
        assert not process_alive(child)
    log = server.log_text()
    assert "VQ00045" not in log and "VQ00046" not in log, log
    server.abandon()


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGWINCH], ids=["TERM", "WINCH"])
def test_stop_during_a_graceful_restart_is_not_lost(site, stop):
    # The window is short (while the configuration is read again), so try
    # a few times.
    for _ in range(3):
        server = site()
        server.wait_children(3)
        server.kill(signal.SIGUSR1)
        wait_until(lambda: "VQ00493" in server.log_text(), what="the graceful restart",
                   interval=0.001)
        server.kill(stop)
        assert server.wait_exit(timeout=15) == 0
        wait_until(lambda: not server.children(), what="the children to go")
        server.abandon()
