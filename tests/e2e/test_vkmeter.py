"""End-to-end tests of vkmeter, the HTTP load generator.

The tool runs against Debian's nginx (plain and TLS, started here from a
configuration in a temporary directory) and against small scripted
servers in this process for exact request bytes and misbehaving peers.
"""
import base64
import math
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from conftest import binary, run

NGINX = "/usr/sbin/nginx"
DOC = bytes(range(256)) * 4 + b"0123456789"  # 1034 bytes
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
BANNER = "This is Velkormeter, Version 2.3 <$Revision: 1430300 $>\n\n"


def meter(args, env, timeout=60):
    """Run vkmeter to completion; a sanitizer report fails the test."""
    proc = run([binary("vkmeter"), *args], env=env, timeout=timeout)
    err = proc.stderr.decode(errors="replace")
    for mark in SANITIZER_MARKS:
        assert mark not in err, err
    return proc


def fields(stdout):
    """The "Name:   value" lines of a text report as a dict."""
    out = {}
    for line in stdout.decode().splitlines():
        m = re.match(r"^([A-Za-z][A-Za-z0-9 /-]*):\s+(.*)$", line)
        if m and m.group(1) not in out:
            out[m.group(1)] = m.group(2)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail(f"nothing listens on 127.0.0.1:{port}")


def make_certificate(directory):
    key, cert = directory / "key.pem", directory / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return key, cert


# ------------------------------------------------------------------ nginx

class Nginx:
    def __init__(self, root):
        if not os.path.exists(NGINX):
            pytest.fail(f"{NGINX} is missing: install nginx-light "
                        "(scripts/install-deps.sh must list it for the tests)")
        self.root = root
        (root / "html").mkdir()
        (root / "logs").mkdir()
        (root / "html" / "file").write_bytes(DOC)
        key, cert = make_certificate(root)
        self.port, self.tls_port = free_port(), free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        temp = "".join(f"  {kind}_temp_path {root}/logs/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (root / "nginx.conf").write_text(f"""{user}daemon off;
worker_processes 2;
error_log {root}/logs/error.log;
pid {root}/logs/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
{temp}  server {{
    listen 127.0.0.1:{self.port};
    root {root}/html;
    location = /status {{ stub_status; }}
  }}
  server {{
    listen 127.0.0.1:{self.tls_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_ciphers DEFAULT:@SECLEVEL=0;
    root {root}/html;
  }}
}}
""")
        self.proc = subprocess.Popen([NGINX, "-p", str(root), "-e", str(root / "logs/error.log"),
                                      "-c", str(root / "nginx.conf")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_port(self.port)
            wait_for_port(self.tls_port)
        except BaseException:
            self.stop()
            raise

    def url(self, path="/file", tls=False):
        return f"{'https' if tls else 'http'}://127.0.0.1:{self.tls_port if tls else self.port}{path}"

    def accepted(self):
        """Connections nginx has accepted so far (this query included)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /status HTTP/1.0\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        return int(re.search(rb"\n\s*(\d+) \d+ \d+", data).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    server = Nginx(tmp_path_factory.mktemp("nginx"))
    yield server
    server.stop()


# ------------------------------------------------------------------ scripted servers

def read_request(conn, buf):
    """One request (head and declared body) from conn: (request, rest) or (None, buf)."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    want = int(m.group(1)) if m else 0
    while len(rest) < want:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest[:want], rest[want:]


def response(body=b"hello", status="200 OK", keepalive=False, length=None):
    head = f"HTTP/1.0 {status}\r\nServer: Scripted/1.0\r\n"
    if keepalive:
        head += "Connection: Keep-Alive\r\n"
    head += f"Content-Length: {len(body) if length is None else length}\r\n\r\n"
    return head.encode() + body


class Scripted:
    """A threaded server on 127.0.0.1 whose answers come from behave(number,
    request), which returns (bytes, action): "close", "keep" (read the next
    request on the connection), "reset" (close with RST) or "hold" (send and
    then wait until the client goes)."""

    def __init__(self, behave, tls_files=None):
        self.behave = behave
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.tls = None
        if tls_files:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(str(tls_files[1]), str(tls_files[0]))
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls:
                conn.settimeout(10)
                conn = self.tls.wrap_socket(conn, server_side=True)
            conn.settimeout(0.2)
            buf = b""
            while not self.stopping.is_set():
                try:
                    request, buf = read_request(conn, buf)
                except socket.timeout:
                    continue
                if request is None:
                    return
                with self.lock:
                    number = len(self.requests)
                    self.requests.append(request)
                data, action = self.behave(number, request)
                conn.sendall(data)
                if action == "keep":
                    continue
                if action == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                elif action == "hold":
                    while not self.stopping.is_set():
                        try:
                            if not conn.recv(65536):
                                break
                        except socket.timeout:
                            continue
                return
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.listener.close()


@pytest.fixture
def scripted():
    servers = []

    def start(behave, tls_files=None):
        server = Scripted(behave, tls_files)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("cert"))


def answer(number, request):
    return response(), "close"


# ------------------------------------------------------------------ command line

USAGE = """Usage: {prog} [options] [http[s]://]hostname[:port]/path
Options are:
    -n requests     Number of requests to perform
    -c concurrency  Number of multiple requests to make at a time
    -t timelimit    Seconds to max. to spend on benchmarking
                    This implies -n 50000
    -s timeout      Seconds to max. wait for each response
                    Default is 30 seconds
    -b windowsize   Size of TCP send/receive buffer, in bytes
    -B address      Address to bind to when making outgoing connections
    -p postfile     File containing data to POST. Remember also to set -T
    -u putfile      File containing data to PUT. Remember also to set -T
    -T content-type Content-type header to use for POST/PUT data, eg.
                    'application/x-www-form-urlencoded'
                    Default is 'text/plain'
    -v verbosity    How much troubleshooting info to print
    -w              Print out results in HTML tables
    -i              Use HEAD instead of GET
    -x attributes   String to insert as table attributes
    -y attributes   String to insert as tr attributes
    -z attributes   String to insert as td or th attributes
    -C attribute    Add cookie, eg. 'Velkor=1234'. (repeatable)
    -H attribute    Add Arbitrary header line, eg. 'Accept-Encoding: gzip'
                    Inserted after all normal header lines. (repeatable)
    -A attribute    Add Basic WWW Authentication, the attributes
                    are a colon separated username and password.
    -P attribute    Add Basic Proxy Authentication, the attributes
                    are a colon separated username and password.
    -X proxy:port   Proxyserver and port number to use
    -V              Print version number and exit
    -k              Use HTTP KeepAlive feature
    -d              Do not show percentiles served table.
    -S              Do not show confidence estimators and warnings.
    -q              Do not show progress when doing more than 150 requests
    -g filename     Output collected data to gnuplot format file.
    -e filename     Output CSV file with percentages served
    -r              Don't exit on socket receive errors.
    -h              Display usage information (this message)
    -Z ciphersuite  Specify SSL/TLS cipher suite (See openssl ciphers)
    -f protocol     Specify SSL/TLS protocol
                    (SSL2, SSL3, TLS1, TLS1.1, TLS1.2 or ALL)
"""


def test_usage_and_version(sanitizer_env):
    prog = binary("vkmeter")
    usage = USAGE.format(prog=prog)
    p = meter(["-h"], sanitizer_env)
    assert (p.returncode, p.stdout, p.stderr.decode()) == (22, b"", usage)
    p = meter([], sanitizer_env)
    assert p.returncode == 22
    assert p.stderr.decode() == f"{prog}: wrong number of arguments\n" + usage

    p = meter(["-V"], sanitizer_env)
    assert (p.returncode, p.stdout.decode(), p.stderr) == (0, BANNER, b"")
    p = meter(["-w", "-V"], sanitizer_env)
    assert p.returncode == 0
    assert p.stdout.decode() == ("<p>\n This is Velkormeter, Version 2.3 "
                                 "<i>&lt;$Revision: 1430300 $&gt;</i><br>\n</p>\n<p>\n")


def test_bad_command_lines_end_before_connecting(sanitizer_env, scripted, tmp_path):
    server = scripted(answer)
    url = f"http://127.0.0.1:{server.port}/"
    body = tmp_path / "body"
    body.write_bytes(b"x")
    prog = binary("vkmeter")
    usage_cases = [
        (["-c", "10", "-n", "5", url],
         "Cannot use concurrency level greater than total number of requests"),
        (["-c", "0", url], "Invalid Concurrency [Range 1..20000]"),
        (["-c", "-3", url], "Invalid Concurrency [Range 1..20000]"),
        (["-c", "20001", "-n", "30000", url], "Invalid Concurrency [Range 1..20000]"),
        ([f"http://127.0.0.1:{server.port}"], "invalid URL"),
        (["https://127.0.0.1"], "invalid URL"),
        (["http:///path"], "invalid URL"),
        (["http://:8080/path"], "invalid URL"),
        (["http://[fe80::1%eth0]:8080/"], "invalid URL"),
        (["http://127.0.0.1:99999/"], "invalid URL"),
        (["http://[::1/"], "invalid URL"),
        ([url, url], "wrong number of arguments"),
    ]
    for args, message in usage_cases:
        p = meter(args, sanitizer_env)
        err = p.stderr.decode()
        assert p.returncode == 22, args
        assert err.startswith(f"{prog}: {message}\nUsage: {prog} [options]"), (args, err)
        assert p.stdout == b"", args

    fatal_cases = [
        (["-n", "0", url], "Invalid number of requests\n\n"),
        (["-n", "junk", url], "Invalid number of requests\n\n"),
        (["-p", str(body), "-i", url], "Cannot mix HEAD with other methods\n\n"),
        (["-i", "-p", str(body), url], "Cannot mix POST with other methods\n\n"),
        (["-p", str(body), "-u", str(body), url], "Cannot mix PUT with other methods\n\n"),
        (["-p", str(tmp_path / "missing"), url],
         f"vkmeter: Could not open POST data file ({tmp_path / 'missing'}): "
         "No such file or directory\n"),
        (["-A", "u:" + "p" * 800, url], "Authentication credentials too long\n\n"),
        (["-P", "u:" + "p" * 800, url], "Proxy credentials too long\n\n"),
        (["-H", "X-Pad: " + "a" * 2100, url], "Request too long\n\n"),
        (["-f", "SSL2", url], f"{prog}: the TLS library cannot provide the protocol SSLv2\n"),
        (["-f", "ssl3", url], f"{prog}: the TLS library cannot provide the protocol SSLv3\n"),
        (["-Z", "NO-SUCH-CIPHER", url], "error setting cipher list [NO-SUCH-CIPHER]\n"),
    ]
    for args, message in fatal_cases:
        p = meter(args, sanitizer_env)
        err = p.stderr.decode()
        assert p.returncode == 1, (args, err)
        assert err.startswith(message), (args, err)
        assert p.stdout == b"", args
    # A directory as body file: reading it fails.
    assert "vkmeter: Could not read POST data file: " in meter(
        ["-u", str(tmp_path), url], sanitizer_env).stderr.decode()

    p = meter(["-Q", url], sanitizer_env)
    assert p.returncode == 22
    assert p.stderr.decode().startswith("vkmeter: illegal option -- Q\nUsage:")
    assert server.connections == 0


# ------------------------------------------------------------------ the request

def b64(text):
    return base64.b64encode(text.encode()).decode()


def test_request_bytes(sanitizer_env, scripted, tmp_path, certificate):
    plain = scripted(answer)
    tls = scripted(answer, tls_files=certificate)
    p, t = plain.port, tls.port
    form = tmp_path / "form"
    form.write_bytes(b"a=1&b=two\r\n")
    tail = "User-Agent: Velkormeter/2.3\r\nAccept: */*\r\n\r\n"
    cases = [
        ([], f"http://127.0.0.1:{p}/a?b=c",
         f"GET /a?b=c HTTP/1.0\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        (["-i"], f"http://127.0.0.1:{p}/", f"HEAD / HTTP/1.0\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        (["-k"], f"http://127.0.0.1:{p}/",
         f"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        (["-C", "a=1", "-C", "b=2"], f"http://127.0.0.1:{p}/",
         f"GET / HTTP/1.0\r\nCookie: b=2\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        (["-H", "X-One: 1", "-H", "host: other.example"], f"http://127.0.0.1:{p}/",
         f"GET / HTTP/1.0\r\nX-One: 1\r\nhost: other.example\r\n{tail}"),
        (["-H", "Accept: text/html", "-H", "USER-AGENT: probe"], f"http://127.0.0.1:{p}/",
         f"GET / HTTP/1.0\r\nAccept: text/html\r\nUSER-AGENT: probe\r\n"
         f"Host: 127.0.0.1:{p}\r\n\r\n"),
        (["-A", "  user:pa ss", "-P", "px:py", "-C", "c=3", "-k"], f"http://127.0.0.1:{p}/",
         f"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\nCookie: c=3\r\n"
         f"Authorization: Basic {b64('user:pa ss')}\r\n"
         f"Proxy-Authorization: Basic {b64('px:py')}\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        (["-p", str(form), "-T", "application/x-www-form-urlencoded"], f"http://127.0.0.1:{p}/f",
         f"POST /f HTTP/1.0\r\nContent-length: 11\r\n"
         f"Content-type: application/x-www-form-urlencoded\r\nHost: 127.0.0.1:{p}\r\n{tail}"
         "a=1&b=two\r\n"),
        (["-u", str(form)], f"http://127.0.0.1:{p}/f",
         f"PUT /f HTTP/1.0\r\nContent-length: 11\r\nContent-type: text/plain\r\n"
         f"Host: 127.0.0.1:{p}\r\n{tail}a=1&b=two\r\n"),
        ([], f"127.0.0.1:{p}/bare", f"GET /bare HTTP/1.0\r\nHost: 127.0.0.1:{p}\r\n{tail}"),
        # Through a proxy the full URL is sent; default ports stay out of Host.
        (["-X", f"127.0.0.1:{p}"], "http://origin.example/x",
         f"GET http://origin.example/x HTTP/1.0\r\nHost: origin.example\r\n{tail}"),
        (["-X", f"127.0.0.1:{p}"], "http://origin.example:80/x",
         f"GET http://origin.example:80/x HTTP/1.0\r\nHost: origin.example\r\n{tail}"),
        (["-X", f"127.0.0.1:{p}"], "http://[::1]:8080/x",
         f"GET http://[::1]:8080/x HTTP/1.0\r\nHost: [::1]:8080\r\n{tail}"),
        (["-X", f"127.0.0.1:{t}"], "https://origin.example/x",
         f"GET https://origin.example/x HTTP/1.0\r\nHost: origin.example\r\n{tail}"),
        (["-X", f"127.0.0.1:{t}"], "https://origin.example:443/x",
         f"GET https://origin.example:443/x HTTP/1.0\r\nHost: origin.example\r\n{tail}"),
        (["-X", f"127.0.0.1:{t}"], "https://origin.example:8443/x",
         f"GET https://origin.example:8443/x HTTP/1.0\r\nHost: origin.example:8443\r\n{tail}"),
    ]
    for args, url, expected in cases:
        seen = len(plain.requests), len(tls.requests)
        proc = meter(["-n", "1", *args, url], sanitizer_env)
        assert proc.returncode == 0, (args, proc.stderr)
        report = fields(proc.stdout)
        assert (report["Complete requests"], report["Failed requests"]) == ("1", "0"), args
        got = plain.requests[seen[0]:] + tls.requests[seen[1]:]
        assert got == [expected.encode()], (args, url)
        if "-p" in args or "-u" in args:
            assert report["Total body sent"] == str(len(expected)), args


def test_verbose_output_shows_request_and_heads(sanitizer_env, scripted):
    def not_found(number, request):
        return response(b"gone", status="404 Not Found"), "close"

    server = scripted(not_found)
    url = f"http://127.0.0.1:{server.port}/v"
    p = meter(["-v", "2", "-n", "1", url], sanitizer_env)
    out = p.stdout.decode()
    request = f"GET /v HTTP/1.0\r\nHost: 127.0.0.1:{server.port}\r\n" \
              "User-Agent: Velkormeter/2.3\r\nAccept: */*\r\n\r\n"
    assert f"INFO: GET header == \n---\n{request}\n---\n" in out
    assert "LOG: header received:\nHTTP/1.0 404 Not Found\r\nServer: Scripted/1.0\r\n" in out
    assert "WARNING: Response code not 2xx (404)\n" in out
    assert fields(p.stdout)["Non-2xx responses"] == "1"


# ------------------------------------------------------------------ against nginx

def test_get_against_nginx(sanitizer_env, nginx):
    p = meter(["-n", "1000", "-c", "10", nginx.url()], sanitizer_env)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()
    head, report = out.split("\n\n\n", 1)
    assert head == BANNER + "Benchmarking 127.0.0.1 (be patient)"
    pattern = (
        r"Server Software:        nginx/[\d.]+\n"
        r"Server Hostname:        127\.0\.0\.1\n"
        rf"Server Port:            {nginx.port}\n\n"
        r"Document Path:          /file\n"
        rf"Document Length:        {len(DOC)} bytes\n\n"
        r"Concurrency Level:      10\n"
        r"Time taken for tests:   \d+\.\d{3} seconds\n"
        r"Complete requests:      1000\n"
        r"Failed requests:        0\n"
        r"Write errors:           0\n"
        r"Total transferred:      (\d+) bytes\n"
        rf"HTML transferred:       {1000 * len(DOC)} bytes\n"
        r"Requests per second:    \d+\.\d\d \[#/sec\] \(mean\)\n"
        r"Time per request:       \d+\.\d{3} \[ms\] \(mean\)\n"
        r"Time per request:       \d+\.\d{3} \[ms\] \(mean, across all concurrent requests\)\n"
        r"Transfer rate:          \d+\.\d\d \[Kbytes/sec\] received\n"
        r"              min  mean\[\+/-sd\] median   max\n"
        r"Connect: .*\nProcessing: .*\nWaiting: .*\nTotal: .*\n"
        r"(?:(?:ERROR|WARNING): .*\n.*\n)*"
        r"\nPercentage of the requests served within a certain time \(ms\)\n"
        r"(?:  \d\d%  +\d+\n){8} 100%  +\d+ \(longest request\)\n$")
    m = re.fullmatch(pattern, report)
    assert m, report
    assert int(m.group(1)) > 1000 * len(DOC)
    assert p.stderr.decode() == "".join(f"Completed {i} requests\n" for i in range(100, 1001, 100)) \
        + "Finished 1000 requests\n"


def test_keepalive_reuses_connections(sanitizer_env, nginx):
    before = nginx.accepted()
    p = meter(["-k", "-n", "1000", "-c", "10", nginx.url()], sanitizer_env)
    after = nginx.accepted()
    report = fields(p.stdout)
    assert p.returncode == 0, p.stderr
    assert (report["Complete requests"], report["Failed requests"]) == ("1000", "0")
    assert report["Keep-Alive requests"] == "1000"
    assert report["Document Length"] == f"{len(DOC)} bytes"
    # Ten connections and the second status query.
    assert after - before <= 11


def test_head_requests(sanitizer_env, nginx):
    for extra in ([], ["-k"]):
        p = meter(["-i", "-n", "200", "-c", "4", "-q", *extra, nginx.url()], sanitizer_env)
        report = fields(p.stdout)
        assert p.returncode == 0, (extra, p.stderr)
        assert (report["Complete requests"], report["Failed requests"]) == ("200", "0"), extra
        assert (report["Document Length"], report["HTML transferred"]) == ("0 bytes", "0 bytes")
        if extra:
            assert report["Keep-Alive requests"] == "200"


def test_progress_lines_follow_request_count(sanitizer_env, nginx):
    for requests, step in ((150, None), (5000, 500)):
        p = meter(["-k", "-n", str(requests), "-c", "8", nginx.url()], sanitizer_env)
        assert p.returncode == 0
        err, out = p.stderr.decode(), p.stdout.decode()
        if step is None:
            assert err == ""
            assert "Benchmarking 127.0.0.1 (be patient).....done\n\n\n" in out
        else:
            lines = "".join(f"Completed {i} requests\n" for i in range(step, requests + 1, step))
            assert err == lines + f"Finished {requests} requests\n"


def test_https_against_nginx(sanitizer_env, nginx):
    cases = [([], "TLSv1.3"), (["-k"], "TLSv1.3"), (["-f", "TLS1.2"], "TLSv1.2"),
             (["-f", "tls1.1"], "TLSv1.1"), (["-f", "TLS1"], "TLSv1"), (["-f", "ALL"], "TLSv1.3")]
    for extra, protocol in cases:
        p = meter(["-n", "60", "-c", "3", *extra, nginx.url(tls=True)], sanitizer_env)
        report = fields(p.stdout)
        assert p.returncode == 0, (extra, p.stderr)
        assert (report["Complete requests"], report["Failed requests"]) == ("60", "0"), extra
        assert report["Document Length"] == f"{len(DOC)} bytes"
        assert re.fullmatch(rf"{re.escape(protocol)},[A-Z0-9_-]+,2048,\d+",
                            report["SSL/TLS Protocol"]), (extra, report["SSL/TLS Protocol"])
        if "-k" in extra:
            assert report["Keep-Alive requests"] == "60"


def test_tls_details_and_dump(sanitizer_env, nginx):
    p = meter(["-v", "4", "-n", "1", nginx.url(tls=True)], sanitizer_env)
    out, err = p.stdout.decode(), p.stderr.decode()
    assert p.returncode == 0
    assert "Peer certificate\nCertificate version: 3\n" in out
    assert "The subject name is /CN=localhost\n" in out
    assert "Transport Protocol      :TLSv1.3\n" in err
    assert "SSL/TLS Handshake [Done] " in err
    assert re.search(r"write to 0x[0-9a-f]+ \[0x[0-9a-f]+\] \(\d+ bytes => \d+ \(0x[0-9A-F]+\)\)",
                     err)
    assert re.search(r"read from 0x[0-9a-f]+ \[", err)


def test_tls_to_a_plain_port_counts_connect_failures(sanitizer_env, nginx):
    p = meter(["-n", "3", f"https://127.0.0.1:{nginx.port}/file"], sanitizer_env)
    report = fields(p.stdout)
    assert p.returncode == 0
    assert report["Failed requests"] == "3"
    assert "   (Connect: 3, Receive: 0, Length: 0, Exceptions: 0)\n" in p.stdout.decode()
    assert p.stderr.decode().count("SSL handshake failed (1).\n") == 3


def test_bind_address(sanitizer_env, nginx):
    p = meter(["-B", "127.0.0.1", "-n", "20", "-c", "2", nginx.url()], sanitizer_env)
    assert fields(p.stdout)["Complete requests"] == "20"
    p = meter(["-B", "::1", "-n", "1", nginx.url()], sanitizer_env)
    assert p.returncode != 0
    assert p.stderr.decode().startswith("vkr_sockaddr_info_get() for 127.0.0.1: ")


def test_time_limit(sanitizer_env, nginx):
    start = time.monotonic()
    p = meter(["-t", "1", "-c", "4", nginx.url()], sanitizer_env)
    assert time.monotonic() - start < 20
    report = fields(p.stdout)
    assert p.returncode == 0
    assert report["Failed requests"] == "0"
    assert 0 < int(report["Complete requests"]) <= 50000
    p = meter(["-t", "30", "-n", "100", "-c", "4", nginx.url()], sanitizer_env)
    assert fields(p.stdout)["Complete requests"] == "100"


# ------------------------------------------------------------------ misbehaving servers

def close_early(number, request):
    """The first answer is whole; later ones stop halfway."""
    keep = b"Keep-Alive" in request
    if number == 0:
        return response(b"x" * 100, keepalive=keep), "keep" if keep else "close"
    return response(b"x" * 50, keepalive=keep, length=100), "close"


def varying_lengths(number, request):
    return response(b"y" * (20 if number % 2 else 10)), "close"


def not_found(number, request):
    return response(b"no", status="404 Not Found"), "close"


def keepalive_then_close(number, request):
    return response(b"z" * 30, keepalive=True), "close"


def keepalive_then_reset(number, request):
    return response(b"z" * 30, keepalive=True), "reset"


def oversized_head(number, request):
    return b"HTTP/1.0 200 OK\r\nX-Pad: " + b"a" * 3000, "hold"


def reset_midway(number, request):
    return b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nxxxxxxxxxx", "reset"


def silent(number, request):
    return b"", "hold"


def summary(failed, connect=0, receive=0, length=0, exceptions=0):
    line = f"Failed requests:        {failed}\n"
    if failed:
        line += f"   (Connect: {connect}, Receive: {receive}, Length: {length}, " \
                f"Exceptions: {exceptions})\n"
    return line


def test_misbehaving_servers_are_counted(sanitizer_env, scripted):
    cases = [
        # behaviour, options, expected report lines, server connections
        (close_early, ["-n", "6"], [summary(5, length=5), "Document Length:        100 bytes"],
         6),
        (close_early, ["-n", "6", "-k"],
         [summary(5, length=5), "Keep-Alive requests:    1\n"], 5),
        (varying_lengths, ["-n", "6"], [summary(3, length=3), "Document Length:        10 bytes"],
         6),
        (not_found, ["-n", "6"], [summary(0), "Non-2xx responses:      6\n"], 6),
        # A server that drops idle kept-alive connections (by end of stream
        # or by reset): each request goes again on a new connection.
        (keepalive_then_close, ["-n", "20", "-k"],
         [summary(0), "Write errors:           0\n", "Keep-Alive requests:    20\n"], 20),
        (keepalive_then_reset, ["-n", "20", "-k"],
         [summary(0), "Write errors:           0\n", "Keep-Alive requests:    20\n"], 20),
        (reset_midway, ["-n", "5", "-r"], [summary(5, receive=5), "Complete requests:      5\n"],
         5),
    ]
    for behave, args, lines, connections in cases:
        server = scripted(behave)
        p = meter([*args, f"http://127.0.0.1:{server.port}/"], sanitizer_env)
        out = p.stdout.decode()
        assert p.returncode == 0, (behave.__name__, args, p.stderr)
        for line in lines:
            assert line in out, (behave.__name__, args, out)
        assert server.connections == connections, (behave.__name__, args)


def test_receive_errors_reported_after_their_request_is_counted(sanitizer_env, scripted):
    # With -r -v 1 each reset is printed once its failed request has been
    # recorded, so a progress line comes before the error that completed it.
    server = scripted(reset_midway)
    p = meter(["-r", "-v", "1", "-n", "200", f"http://127.0.0.1:{server.port}/"], sanitizer_env)
    assert p.returncode == 0, p.stderr
    reset = "vkr_socket_recv: Connection reset by peer (104)\n"
    expected = (reset * 99 + "Completed 100 requests\n" + reset * 100
                + "Completed 200 requests\n" + reset + "Finished 200 requests\n")
    assert p.stderr.decode() == expected
    assert summary(200, receive=200) in p.stdout.decode()


def test_bad_peers_end_with_a_clear_message(sanitizer_env, scripted, tmp_path):
    closed = free_port()
    cases = [
        # behaviour (None: nothing listens), options, exit status, standard error
        (None, ["-n", "5"], 111,
         "\nTest aborted after 10 failures\n\nvkr_socket_connect(): Connection refused (111)\n"),
        (oversized_head, ["-n", "20"], 1, "\nTest aborted after 10 failures\n\n\n"),
        (reset_midway, ["-n", "5"], 104, "vkr_socket_recv: Connection reset by peer (104)\n"),
        (silent, ["-n", "2", "-s", "1"], 70007 & 0xFF,
         "vkr_pollset_poll: The timeout specified has expired (70007)\n"),
    ]
    for behave, args, status, err in cases:
        port = scripted(behave).port if behave else closed
        start = time.monotonic()
        p = meter([*args, f"http://127.0.0.1:{port}/"], sanitizer_env, timeout=30)
        assert time.monotonic() - start < 20
        assert (p.returncode, p.stderr.decode()) == (status, err), behave

    # A time limit ends the wait for a silent server with a report.
    server = scripted(silent)
    csv = tmp_path / "none.csv"
    start = time.monotonic()
    p = meter(["-t", "1", "-e", str(csv), f"http://127.0.0.1:{server.port}/"], sanitizer_env)
    assert time.monotonic() - start < 15
    out = p.stdout.decode()
    assert p.returncode == 0, p.stderr
    assert fields(p.stdout)["Complete requests"] == "0"
    assert out.endswith("HTML transferred:       0 bytes\n")
    assert not csv.exists()


@pytest.mark.parametrize("concurrency", ["1", "3"])
@pytest.mark.parametrize("behave, args, failed", [
    # behaviour, options, failed requests with one slot
    (oversized_head, [], 3),
    (reset_midway, ["-r"], 3),
    (close_early, [], 2),
    (not_found, [], 0),
    (keepalive_then_close, ["-k"], 0),
    (keepalive_then_reset, ["-k"], 0),
])
def test_failures_never_send_more_requests_than_asked(sanitizer_env, scripted, behave, args,
                                                     failed, concurrency):
    # Whatever fails and makes a slot reconnect (or send again on a kept-alive
    # connection), the server receives exactly -n requests and the run ends.
    server = scripted(behave)
    p = meter(["-n", "3", "-c", concurrency, *args, f"http://127.0.0.1:{server.port}/"],
              sanitizer_env, timeout=30)
    out = p.stdout.decode()
    assert p.returncode == 0, p.stderr
    assert "Complete requests:      3\n" in out, out
    assert len(server.requests) == 3, server.requests
    if concurrency == "1":  # with more slots the first good length depends on their order
        assert f"Failed requests:        {failed}\n" in out, out


def test_abort_after_ten_failures_sends_no_more(sanitizer_env, scripted):
    # The twelfth failed request ends the run; none follows it.
    server = scripted(oversized_head)
    p = meter(["-n", "100", f"http://127.0.0.1:{server.port}/"], sanitizer_env, timeout=30)
    assert (p.returncode, p.stderr.decode()) == (1, "\nTest aborted after 10 failures\n\n\n")
    assert len(server.requests) == 12


def test_sigint_prints_the_text_report(sanitizer_env, scripted):
    def slow(number, request):
        time.sleep(0.02)
        return response(), "close"

    server = scripted(slow)
    proc = subprocess.Popen([binary("vkmeter"), "-w", "-n", "1000",
                             f"http://127.0.0.1:{server.port}/"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sanitizer_env)
    try:
        end = time.monotonic() + 20
        while len(server.requests) < 4 and time.monotonic() < end:
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, err
    assert "<table" not in out.decode()
    report = fields(out)
    assert report["Server Software"] == "Scripted/1.0"
    assert int(report["Complete requests"]) >= 3
    assert not any(mark in err.decode() for mark in SANITIZER_MARKS)


# ------------------------------------------------------------------ reports

def stagger(number, request):
    """Two clusters of response times, so that the two middle samples differ."""
    time.sleep(0.02 if number % 2 else (number % 5) / 1000)
    return response(b"s" * 64), "close"


def ms(usec):
    return (usec + 500) // 1000


def total_row(totals):
    """The Total line of the report for these total times (µs, sorted)."""
    n = len(totals)
    mean = sum(totals) // n
    median = totals[n // 2] if n % 2 else (totals[n // 2 - 1] + totals[n // 2]) // 2
    sd = math.sqrt(sum(float(t - mean) * float(t - mean) for t in totals) / (n - 1)) / 1000 \
        if n > 1 else 0.0
    line = "Total:      %5d %4d %5.1f %6d %7d\n" % (ms(totals[0]), ms(mean), sd, ms(median),
                                                   ms(totals[-1]))
    return line, ms(mean), ms(median), sd


def csv_totals(path):
    return [round(float(r.split(",")[1]) * 1000) for r in path.read_text().splitlines()[1:]]


def test_statistics_csv_and_gnuplot(sanitizer_env, scripted, tmp_path):
    server = scripted(stagger)
    csv, plot = tmp_path / "p.csv", tmp_path / "p.tsv"
    before = time.time()
    p = meter(["-n", "100", "-e", str(csv), "-g", str(plot),
               f"http://127.0.0.1:{server.port}/"], sanitizer_env)
    after = time.time()
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()

    rows = csv.read_text().splitlines()
    assert rows[0] == "Percentage served,Time in ms"
    assert [r.split(",")[0] for r in rows[1:]] == [str(i) for i in range(100)]
    assert all(re.fullmatch(r"\d+,\d+\.\d{3}", r) for r in rows[1:])
    # With 100 requests row i is request i in order of total time, in µs.
    totals = csv_totals(csv)
    assert totals == sorted(totals)

    lines = plot.read_text().splitlines()
    assert lines[0] == "starttime\tseconds\tctime\tdtime\tttime\twait"
    plotted = [line.split("\t") for line in lines[1:]]
    assert len(plotted) == 100
    for cells in plotted:
        seconds = int(cells[1])
        assert int(before) <= seconds <= after
        assert cells[0] == time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(seconds))
        ctime, dtime, ttime, wait = map(int, cells[2:])
        assert ttime in (ctime + dtime, ctime + dtime - 1, ctime + dtime + 1)
    assert [int(c[4]) for c in plotted] == [ms(t) for t in totals]

    # The Total row and the percentiles follow from the exact totals.
    expected_total, mean_ms, median_ms, sd = total_row(totals)
    assert expected_total in out, out
    for p_, label in ((50, "50"), (66, "66"), (90, "90"), (99, "99")):
        assert "  %s%%  %5d\n" % (label, ms(totals[p_])) in out
    assert " 100%%  %5d (longest request)\n" % ms(totals[-1]) in out
    d = abs(mean_ms - median_ms)
    total_error = "ERROR: The median and mean for the total time are more than twice"
    total_warning = "WARNING: The median and mean for the total time are not within"
    assert (total_error in out) == (d > 2 * sd)
    assert (total_warning in out) == (sd < d <= 2 * sd)

    # Minimum and maximum of every column agree with the gnuplot data.
    table = {m.group(1): m.groups()[1:] for m in re.finditer(
        r"^(Connect|Processing|Waiting|Total):\s+(\d+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+(\d+)$",
        out, re.M)}
    for name, column in (("Connect", 2), ("Processing", 3), ("Waiting", 5), ("Total", 4)):
        values = [int(c[column]) for c in plotted]
        assert (int(table[name][0]), int(table[name][4])) == (min(values), max(values)), name


def test_short_report_forms(sanitizer_env, scripted, tmp_path):
    server = scripted(stagger)
    url = f"http://127.0.0.1:{server.port}/"
    p = meter(["-n", "12", "-S", "-d", url], sanitizer_env)
    out = p.stdout.decode()
    assert re.search(r"\n              min   avg   max\n"
                     r"Connect:    [ \d]{5} [ \d]{5}[ \d]{5}\n"
                     r"Processing: [ \d]{5} [ \d]{5}[ \d]{5}\n"
                     r"Total:      [ \d]{5} [ \d]{5}[ \d]{5}\n$", out), out
    assert "ERROR" not in out and "WARNING" not in out and "Percentage" not in out

    csv = tmp_path / "one.csv"
    p = meter(["-n", "1", "-e", str(csv), url], sanitizer_env)
    out = p.stdout.decode()
    assert "Percentage" not in out
    assert re.search(r"\nTotal:      [ \d]{5} [ \d]{4}   0\.0 [ \d]{6} [ \d]{7}\n$", out), out
    rows = csv.read_text().splitlines()[1:]
    assert len(rows) == 100 and len({r.split(",")[1] for r in rows}) == 1

    # Two requests: the CSV names both totals exactly (rows 0 and 99).
    p = meter(["-n", "2", "-e", str(csv), url], sanitizer_env)
    out = p.stdout.decode()
    totals = csv_totals(csv)
    pair = [totals[0], totals[99]]
    assert totals == [pair[0]] * 25 + [pair[1]] * 75
    assert total_row(pair)[0] in out, out
    assert "  50%%  %5d\n" % ms(pair[1]) in out and " 100%%  %5d (longest" % ms(pair[1]) in out


def test_html_report(sanitizer_env, scripted):
    server = scripted(not_found)
    p = meter(["-n", "5", "-k", "-x", "border=1", "-y", "valign=top", "-z", "bgcolor=#eee",
               f"http://127.0.0.1:{server.port}/h"], sanitizer_env)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()
    start = ("<p>\n This is Velkormeter, Version 2.3 <i>&lt;$Revision: 1430300 $&gt;</i><br>\n"
             "</p>\n<p>\n..done\n\n\n<table border=1>\n")
    assert out.startswith(start), out

    def row(name, value):
        return (f"<tr valign=top><th colspan=2 bgcolor=#eee>{name}</th>"
                f"<td colspan=2 bgcolor=#eee>{value}</td></tr>\n")

    fixed = "".join([row("Server Software:", "Scripted/1.0"), row("Server Hostname:", "127.0.0.1"),
                     row("Server Port:", server.port), row("Document Path:", "/h"),
                     row("Document Length:", "2 bytes"), row("Concurrency Level:", 1)])
    assert out[len(start):].startswith(fixed), out
    assert row("Complete requests:", 5) + row("Failed requests:", 0) \
        + row("Non-2xx responses:", 5) + row("Keep-Alive requests:", 0) in out
    assert "<tr valign=top><th bgcolor=#eee colspan=4>Connnection Times (ms)</th></tr>\n" in out
    assert re.search(r"<tr valign=top><th bgcolor=#eee>Total:</th>(<td bgcolor=#eee>[ \d]{5}</td>)"
                     r"{3}</tr>\n</table>\n$", out), out
    assert "Percentage" not in out and "Write errors" not in out
