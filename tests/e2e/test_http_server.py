"""velkord answering real HTTP clients: curl, Python's http.client, raw
sockets and wrk against the running server."""
import email.utils
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import public_docroot, wait_until

SMALL = b"hello, world\n"
BIG = hashlib.sha256(b"seed").digest() * (100 * 1024 // 32)
OLD = time.time() - 3600


@pytest.fixture
def docroot():
    files = {"small.txt": SMALL, "big.bin": BIG}
    files.update({f"p{i}.txt": f"piece {i}\n" for i in range(10)})
    with public_docroot("vkhttp", files) as path:
        for name in ("small.txt", "big.bin"):
            os.utime(path / name, (OLD, OLD))
        yield path


@pytest.fixture
def site(docroot, running_server):
    """A server on the document root: site(extra_conf)."""
    def start(extra=""):
        return running_server(f'DocumentRoot "{docroot}"\nTimeout 5\nEnableSendfile On\n' + extra)

    return start


def connect(server):
    return socket.create_connection(("127.0.0.1", server.port), timeout=10)


def read_until_close(sock):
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


def responses(raw):
    """Split a byte stream of Content-Length responses into (status, headers, body)."""
    out = []
    while raw:
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:length]))
        raw = rest[length:]
    return out


def curl(*args):
    done = subprocess.run(["curl", "-s", *args], capture_output=True, timeout=30)
    return done.stdout


def test_get_and_head_with_validators(site, docroot):
    server = site()
    url = f"http://127.0.0.1:{server.port}"
    assert curl(f"{url}/small.txt") == SMALL
    assert curl(f"{url}/big.bin") == BIG

    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/small.txt")
    resp = conn.getresponse()
    assert resp.read() == SMALL
    st = os.stat(docroot / "small.txt")
    assert resp.getheader("Content-Length") == str(len(SMALL))
    assert resp.getheader("Last-Modified") == email.utils.formatdate(int(OLD), usegmt=True)
    mtime_us = st.st_mtime_ns // 1000
    etag = f'"{len(SMALL):x}-{mtime_us:x}"'
    assert resp.getheader("ETag") == etag

    conn.request("HEAD", "/big.bin")
    head = conn.getresponse()
    assert head.read() == b""
    assert head.getheader("Content-Length") == str(len(BIG))

    # Conditional requests on the same connection.
    for headers, status in [({"If-None-Match": etag}, 304),
                            ({"If-Modified-Since": resp.getheader("Last-Modified")}, 304),
                            ({"If-Match": '"not-it"'}, 412),
                            ({"If-Match": etag}, 200)]:
        conn.request("GET", "/small.txt", headers=headers)
        r = conn.getresponse()
        r.read()
        assert r.status == status, headers
    conn.request("GET", "/no/such/file")
    missing = conn.getresponse()
    assert missing.status == 404
    assert b"/no/such/file was not found" in missing.read()
    conn.close()


def test_bad_requests_close_the_connection(site):
    server = site("LimitRequestLine 200\n")
    for request, status in [
            (b"GET /" + b"a" * 300 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
            (b"GET /small.txt HTTP/1.1\r\nHost : x\r\n\r\n", 400),
            (b"GET /small.txt HTTP/1.1\r\n\r\n", 400),
            (b"POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n", 400),
            (b"POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501)]:
        with connect(server) as s:
            s.sendall(request + b"GET /p1.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            raw = read_until_close(s)
        got = responses(raw)
        assert len(got) == 1, raw
        assert got[0][0] == status, raw
        assert got[0][1]["connection"] == "close"


def test_http10_http09_and_pipelining(site):
    server = site("MaxKeepAliveRequests 3\n")
    with connect(server) as s:
        s.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
        assert responses(read_until_close(s))[0][2] == SMALL
    with connect(server) as s:
        s.sendall(b"GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" * 2)
        s.shutdown(socket.SHUT_WR)
        got = responses(read_until_close(s))
        assert [g[1].get("keep-alive") for g in got] == ["timeout=5, max=3", "timeout=5, max=2"]
    with connect(server) as s:
        s.sendall(b"GET /small.txt\r\n")
        assert read_until_close(s) == SMALL

    server.stop()
    server = site("MaxKeepAliveRequests 0\n")
    with connect(server) as s:
        s.sendall(b"".join(b"GET /p%d.txt HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(10)))
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = responses(read_until_close(s))
    assert [g[2] for g in got] == [b"piece %d\n" % i for i in range(10)] + [SMALL]


def test_max_keepalive_requests(site):
    server = site("MaxKeepAliveRequests 2\n")
    with connect(server) as s:
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 5)
        got = responses(read_until_close(s))
    assert len(got) == 3
    assert got[-1][1]["connection"] == "close"


def assert_no_allow_before_the_handler(server):
    """A request refused while it is read, before anything named the methods
    of the resource, gets no Allow (neither an empty one nor TRACE alone)."""
    with connect(server) as s:
        s.sendall(b"POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n")
        (status, headers, _), = responses(read_until_close(s))
    assert status == 501 and "allow" not in headers, headers


def test_options_and_trace(site):
    server = site()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("OPTIONS", "/small.txt")
    r = conn.getresponse()
    r.read()
    assert r.getheader("Allow") == "GET,HEAD,POST,OPTIONS,TRACE"
    conn.request("OPTIONS", "*")
    r = conn.getresponse()
    r.read()
    assert (r.status, r.getheader("Allow")) == (200, None)
    conn.request("TRACE", "/x", headers={"X-Echo": "me"})
    r = conn.getresponse()
    body = r.read()
    assert r.getheader("Content-Type") == "message/http"
    assert body.startswith(b"TRACE /x HTTP/1.1\r\n") and b"X-Echo: me\r\n" in body
    conn.close()
    assert_no_allow_before_the_handler(server)

    server.stop()
    server = site("TraceEnable off\n")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("OPTIONS", "/small.txt")
    r = conn.getresponse()
    r.read()
    served = r.getheader("Allow")
    assert served == "GET,HEAD,POST,OPTIONS"
    conn.request("TRACE", "/small.txt")
    r = conn.getresponse()
    r.read()
    assert r.status == 405
    # The refusal names what the resource serves, as OPTIONS does.
    allowed = [m.strip() for m in (r.getheader("Allow") or "").split(",") if m.strip()]
    assert allowed == served.split(","), r.getheader("Allow")
    conn.close()
    assert_no_allow_before_the_handler(server)


def test_hostile_input_leaves_the_server_answering(site):
    server = site("Timeout 1\n")
    with connect(server) as s:
        s.sendall(os.urandom(30000))
        read_until_close(s)
    with connect(server) as s:
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Half: wa")
        started = time.monotonic()
        read_until_close(s)
        assert time.monotonic() - started < 8
    assert curl(f"http://127.0.0.1:{server.port}/small.txt") == SMALL
    assert "VQ" in server.log_text()


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_wrk_load_without_errors(site):
    # A worker for every connection, and no child takes more connections
    # than it has workers: an accept that has to wait for a worker makes
    # the listener close every kept-alive connection at its next check, and
    # a client whose next request crosses such a close sees a dropped
    # connection, which wrk counts as an error. Unlimited requests per
    # connection keep wrk from reconnecting all the time. The sanitized
    # server on a small machine can be slow: wrk waits up to 30 s.
    server = site("StartServers 5\nServerLimit 5\nThreadsPerChild 64\nMaxRequestWorkers 320\n"
                  "MinSpareThreads 64\nMaxSpareThreads 320\nAsyncRequestWorkerFactor 0\n"
                  "MaxKeepAliveRequests 0\n")
    out = subprocess.run(["wrk", "-t", "4", "-c", "256", "-d", "10s", "--timeout", "30s",
                          f"http://127.0.0.1:{server.port}/small.txt"],
                         capture_output=True, text=True, timeout=60).stdout
    assert re.search(r"Requests/sec:\s+[0-9.]+", out), out
    assert "Socket errors" not in out, out
    assert "Non-2xx" not in out, out
    assert curl(f"http://127.0.0.1:{server.port}/small.txt") == SMALL


def read_response(sock, buffered=b""):
    """One Content-Length response from a kept-alive socket: (body, rest)."""
    while b"\r\n\r\n" not in buffered:
        chunk = sock.recv(65536)
        assert chunk, "connection closed before a response"
        buffered += chunk
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed inside a body"
        rest += chunk
    return rest[:length], rest[length:]


def test_kept_alive_clients_quick_and_slow_alike(site):
    # Clients that send their next request at once are served by the worker
    # that just answered them; ones that pause hand their connection to the
    # listener. Mixed pauses around that moment, on many connections at
    # once, must never lose, repeat or mix up a response, and an idle
    # connection still ends at KeepAliveTimeout.
    server = site("StartServers 1\nThreadsPerChild 16\nMaxRequestWorkers 16\nMinSpareThreads 1\n"
                  "MaxKeepAliveRequests 0\nKeepAliveTimeout 1\n")
    pauses = [0, 0, 0, 0.0005, 0.0015, 0.0025, 0.004, 0.02]
    failures = []

    def client(n):
        try:
            with connect(server) as s:
                rest = b""
                for i in range(120):
                    piece = (n + i) % 10
                    s.sendall(b"GET /p%d.txt HTTP/1.1\r\nHost: x\r\n\r\n" % piece)
                    body, rest = read_response(s, rest)
                    if body != b"piece %d\n" % piece:
                        failures.append((n, i, body))
                        return
                    time.sleep(pauses[(n * 7 + i) % len(pauses)])
        except Exception as e:  # reported below, with the client's number
            failures.append((n, repr(e)))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures == []

    with connect(server) as s:
        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        body, _ = read_response(s)
        assert body == SMALL
        started = time.monotonic()
        s.settimeout(10)
        assert read_until_close(s) == b""
        assert 0.5 < time.monotonic() - started < 5


def test_status_and_body_come_from_the_file_opened(site, docroot):
    (docroot / "sub").mkdir()
    (docroot / "sub").chmod(0o755)
    (docroot / "sub" / "in.txt").write_bytes(b"inside\n")
    (docroot / "locked.txt").write_bytes(b"secret\n")
    (docroot / "locked.txt").chmod(0)
    os.symlink("small.txt", docroot / "link.txt")
    os.symlink("nowhere", docroot / "dangling.txt")
    server = site()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)

    def get(path):
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Length"), r.read()

    for path, status, body in [("/small.txt", 200, SMALL),
                               ("/link.txt", 200, SMALL),
                               ("/sub/in.txt", 200, b"inside\n"),
                               ("/sub/in.txt/", 404, None),
                               ("/small.txt/more", 404, None),
                               ("/sub", 404, None),
                               ("/sub/", 404, None),
                               ("/dangling.txt", 403, None),
                               ("/locked.txt", 403, None)]:
        got = get(path)
        assert got[0] == status, path
        if body is not None:
            assert got[1:] == (str(len(body)), body), path
    assert "file permissions deny server access" in server.log_text()

    # A file replaced between two requests on one connection: each answer
    # has the length and the bytes of the file it was read from.
    for data in (b"first version\n", b"second, longer version\n"):
        fresh = docroot / "fresh.txt.new"
        fresh.write_bytes(data)
        fresh.chmod(0o644)
        fresh.rename(docroot / "fresh.txt")
        assert get("/fresh.txt") == (200, str(len(data)), data)
    conn.close()


def test_kept_small_files_follow_every_change(site, docroot):
    """Small settled files are answered from memory; whatever changes such
    a file, the next answers show the change."""
    old = b"old bytes\n"
    names = ["inplace.txt", "renamed.txt", "locked.txt", "gone.txt", "grown.txt", "touched.txt"]
    for name in names:
        (docroot / name).write_bytes(old)
        (docroot / name).chmod(0o644)
    # Kept only once changed more than two seconds ago.
    wait_until(lambda: time.time() - max(os.stat(docroot / n).st_ctime for n in names) > 2.5,
               timeout=10, what="the files to settle")
    server = site()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)

    def get(name, **headers):
        conn.request("GET", "/" + name, headers=headers)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    first = {}
    # Several rounds: the connection's requests may be served by several
    # threads, each keeping its own copies.
    for _ in range(6):
        for name in names:
            status, headers, body = get(name)
            assert (status, body) == (200, old), name
            first.setdefault(name, headers)
            assert headers["etag"] == first[name]["etag"]
            assert get(name, **{"If-None-Match": headers["etag"]})[0] == 304
            assert get(name, Range="bytes=0-2")[::2] == (206, b"old")

    stat = os.stat(docroot / "inplace.txt")
    with open(docroot / "inplace.txt", "r+b") as f:
        f.write(b"new bytes\n")
    # Same size, same modification time: only the change time tells.
    os.utime(docroot / "inplace.txt", ns=(stat.st_atime_ns, stat.st_mtime_ns))
    stat = os.stat(docroot / "renamed.txt")
    (docroot / "renamed.new").write_bytes(b"new bytes\n")
    (docroot / "renamed.new").chmod(0o644)
    os.utime(docroot / "renamed.new", ns=(stat.st_atime_ns, stat.st_mtime_ns))
    (docroot / "renamed.new").rename(docroot / "renamed.txt")
    (docroot / "locked.txt").chmod(0)
    (docroot / "gone.txt").unlink()
    with open(docroot / "grown.txt", "ab") as f:
        f.write(b"more\n")
    os.utime(docroot / "touched.txt", (OLD, OLD))

    for _ in range(6):
        assert get("inplace.txt")[::2] == (200, b"new bytes\n")
        assert get("renamed.txt")[::2] == (200, b"new bytes\n")
        assert get("locked.txt")[0] == 403
        assert get("gone.txt")[0] == 404
        status, headers, body = get("grown.txt")
        assert (status, body, headers["content-length"]) == (200, old + b"more\n", "15")
        status, headers, body = get("touched.txt")
        assert (status, body) == (200, old)
        assert headers["last-modified"] == email.utils.formatdate(int(OLD), usegmt=True)
        assert headers["etag"] != first["touched.txt"]["etag"]
        assert get("touched.txt", **{"If-None-Match": first["touched.txt"]["etag"]})[0] == 200
    conn.close()
