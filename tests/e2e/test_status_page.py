"""The status page of the mek_sata module through the real server: its four
forms (the metrics form checked by python3-prometheus-client's parser),
who may see it, and that what it repeats from requests stays masked and
escaped."""
import html.parser
import http.client
import json
import re
import socket
import time

import pytest

from conftest import wait_until

prometheus_parser = pytest.importorskip(
    "prometheus_client.parser", reason="python3-prometheus-client is not installed")

MODULE = "LoadModule mek_sata_module modules/mek_sata.so\n"
PAGE = "StatusPage /status\nExtendedStatus On\n"


def get(port, path, method="GET", source="127.0.0.1"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                      source_address=(source, 0))
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def raw(port, data):
    """Send bytes as they are; the answer, whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


@pytest.fixture
def status_server(running_server):
    def start(extra=""):
        return running_server(MODULE + PAGE + extra)
    return start


class _Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []
        self.cells = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        if self.tags and self.tags[-1] == "td":
            self.cells.append(data)


def check_html(body, server_header):
    page = _Tags()
    page.feed(body.decode("utf-8"))
    text = body.decode()
    assert server_header in text  # the version
    for label in ("Uptime", "Generation", "Requests", "Bytes sent", "Workers"):
        assert f"<dt>{label}</dt>" in text
    assert re.search(r"<dt>Workers</dt><dd>\d+ busy, \d+ idle</dd>", text)
    # The worker answering this page is in the table, with its request.
    assert any(re.fullmatch(r"GET /status(\?format=html)? HTTP/1\.1", c) for c in page.cells)
    assert "write" in page.cells
    return int(re.search(r"<dt>Requests</dt><dd>(\d+) ", text).group(1))


TEXT_KEYS = ["version", "built", "current_time", "start_time", "uptime_seconds", "generation",
             "extended_status", "requests", "bytes", "requests_per_second", "bytes_per_second",
             "busy_workers", "idle_workers", "children", "connections_open", "workers"]


def check_text(body, server_header):
    lines = body.decode().splitlines()
    pairs = dict(line.split(": ", 1) for line in lines)
    assert len(pairs) == len(lines)
    assert [k for k in TEXT_KEYS if k not in pairs] == []
    assert pairs["version"] == server_header
    assert int(pairs["busy_workers"]) >= 1 and int(pairs["children"]) >= 1
    assert "W" in pairs["workers"] and set(pairs["workers"]) <= set("._SRWKLDCG")
    assert float(pairs["requests_per_second"]) >= 0
    return int(pairs["requests"])


def check_json(body, server_header):
    doc = json.loads(body)
    assert doc["version"] == server_header and doc["extended_status"] is True
    assert doc["busy_workers"] >= 1
    workers = [w for child in doc["children"] for w in child["workers"]]
    assert {"thread", "state", "requests", "bytes", "client", "request", "vhost"} <= set(workers[0])
    # A ready worker keeps showing the last request it served (an earlier
    # scrape); the one answering now is writing.
    mine = [w for w in workers
            if w["request"] == "GET /status?format=json HTTP/1.1" and w["state"] == "write"]
    assert len(mine) == 1 and mine[0]["client"] == "127.0.0.1"
    assert all(child["pid"] > 0 for child in doc["children"])
    return doc["requests"]


def check_prometheus(body, server_header):
    families = {f.name: f for f in prometheus_parser.text_string_to_metric_families(body.decode())}
    types = {name: f.type for name, f in families.items()}
    assert types["velkord_requests"] == "counter"
    assert types["velkord_sent_bytes"] == "counter"
    for gauge in ("velkord_uptime_seconds", "velkord_generation", "velkord_busy_workers",
                  "velkord_idle_workers", "velkord_workers", "velkord_connections",
                  "velkord_info", "velkord_children"):
        assert types[gauge] == "gauge", gauge
    assert all(f.documentation for f in families.values())
    info = families["velkord_info"].samples[0]
    assert info.labels["version"] == server_header and info.value == 1
    states = {s.labels["state"]: s.value for s in families["velkord_workers"].samples}
    assert states["write"] >= 1
    assert sum(states.values()) == (families["velkord_busy_workers"].samples[0].value
                                    + families["velkord_idle_workers"].samples[0].value
                                    + states["starting"] + states["dead"])
    return int(families["velkord_requests"].samples[0].value)


@pytest.mark.parametrize("query, content_type, check", [
    ("", "text/html; charset=utf-8", check_html),
    ("?format=html", "text/html; charset=utf-8", check_html),
    ("?format=text", "text/plain; charset=utf-8", check_text),
    ("?format=json", "application/json", check_json),
    ("?format=prometheus", "text/plain; version=0.0.4; charset=utf-8", check_prometheus),
], ids=["default", "html", "text", "json", "prometheus"])
def test_forms(status_server, query, content_type, check):
    server = status_server()

    def scrape(least):
        """The request count once it reaches least (a request is counted
        just after its answer is out, so a scrape may come a little early)."""
        response, body = get(server.port, "/status" + query)
        assert response.status == 200
        assert response.getheader("Content-Type") == content_type
        assert response.getheader("Cache-Control") == "no-store"
        count = check(body, response.getheader("Server"))
        return count if count >= least else None

    for _ in range(5):
        assert get(server.port, "/nothing-here")[0].status == 404
    first = wait_until(lambda: scrape(5), timeout=10, what="five requests counted")
    assert get(server.port, "/nothing-here")[0].status == 404
    # Counters only grow: the 404 and the scrape before it.
    wait_until(lambda: scrape(first + 2), timeout=10, what="two more requests counted")


def test_without_extended_status_nothing_claims_zero_requests(running_server):
    server = running_server(MODULE + "StatusPage /status\n")
    get(server.port, "/nothing-here")
    pairs = dict(line.split(": ", 1)
                 for line in get(server.port, "/status?format=text")[1].decode().splitlines())
    assert pairs["extended_status"] == "off"
    assert not {"requests", "bytes", "requests_per_second"} & set(pairs)
    doc = json.loads(get(server.port, "/status?format=json")[1])
    assert doc["extended_status"] is False and "requests" not in doc
    assert all("requests" not in w for c in doc["children"] for w in c["workers"])
    metrics = get(server.port, "/status?format=prometheus")[1].decode()
    names = {f.name for f in prometheus_parser.text_string_to_metric_families(metrics)}
    assert "velkord_busy_workers" in names and "velkord_requests" not in names
    page = get(server.port, "/status")[1].decode()
    assert "<dt>Requests</dt><dd>not counted: ExtendedStatus is Off</dd>" in page


@pytest.mark.parametrize("allow, source, status", [
    (None, "127.0.0.1", 200),
    (None, "127.0.0.2", 200),
    ("127.0.0.2", "127.0.0.1", 403),
    ("127.0.0.2", "127.0.0.2", 200),
    ("127.0.0.2/31", "127.0.0.3", 200),
    ("127.0.0.2/31", "127.0.0.4", 403),
    ("10.0.0.0/8 127.0.0.9", "127.0.0.1", 403),
    ("10.0.0.0/8 127.0.0.9", "127.0.0.9", 200),
])
def test_who_may_see_it(status_server, allow, source, status):
    server = status_server(f"StatusAllow {allow}\n" if allow else "")
    for form in ("html", "text", "json", "prometheus"):
        response, body = get(server.port, f"/status?format={form}", source=source)
        assert response.status == status, form
        if status == 403:
            assert b"velkord_" not in body and b"busy" not in body
    if status == 403:
        assert (f"VQ10180: Status page refused to client {source}: not in StatusAllow"
                in server.log_text())


@pytest.mark.parametrize("line, message", [
    ("StatusAllow 127.0.0.300", "StatusAllow: \"127.0.0.300\" is not an address or subnet"),
    ("StatusAllow 10.0.0.0/40", "StatusAllow: \"10.0.0.0/40\" is not an address or subnet"),
    ("StatusPage status", "StatusPage: \"status\" is not a path beginning with /"),
])
def test_directive_errors(server_root, line, message):
    server_root.write_conf(MODULE + line + "\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert message in result.stderr


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/status?format=xml", 400),
    ("POST", "/status", 405),
    ("GET", "/status/", 404),  # only the path itself
    ("HEAD", "/status", 200),
])
def test_other_requests(status_server, method, path, status):
    server = status_server()
    response, body = get(server.port, path, method=method)
    assert response.status == status
    if method == "HEAD":
        assert body == b""


def test_password_in_the_request_line_stays_masked(status_server):
    server = status_server()
    request = (f"GET http://someone:s3cr3t@127.0.0.1:{server.port}/status?format=json HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{server.port}\r\nConnection: close\r\n\r\n").encode()
    answer = raw(server.port, request)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), answer[:200]
    if b"Transfer-Encoding: chunked" in head:
        body = b"".join(re.split(rb"\r\n[0-9a-f]+\r\n", b"\r\n" + body))
    requests = [w["request"] for child in json.loads(body)["children"]
                for w in child["workers"]]
    assert f"GET http://someone@127.0.0.1:{server.port}/status?format=json HTTP/1.1" in requests
    assert b"s3cr3t" not in answer


def test_hostile_request_lines_are_escaped(status_server):
    server = status_server()
    # What a request line may carry and a page must escape (a space or a
    # control byte would make the request line itself refused), short
    # enough for the 63 characters a worker's slot keeps.
    marker = b"<img/onerror=x>\"'\\\xff"

    def page(query):
        # The page shows the request line of the worker that makes it.
        answer = raw(server.port, b"GET /status?" + query + marker + b" HTTP/1.1\r\n"
                     b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200"), answer[:200]
        if b"Transfer-Encoding: chunked" in head:
            body = b"".join(re.split(rb"\r\n[0-9a-f]+\r\n", b"\r\n" + body))
        return body

    doc = json.loads(page(b"format=json&m="))
    requests = [w["request"] for c in doc["children"] for w in c["workers"]]
    assert ("GET /status?format=json&m=<img/onerror=x>\"'\\x5c\\xff "
            "HTTP/1.1") in requests
    text = page(b"m=").decode("utf-8")
    assert "<img" not in text
    assert ("GET /status?m=&lt;img/onerror=x&gt;&quot;&#39;\\x5c\\xff "
            "HTTP/1.1") in text


def status_json(port):
    return json.loads(get(port, "/status?format=json")[1])


@pytest.mark.parametrize("pause", [0, 0.05], ids=["quick", "slow"])
def test_a_worker_shows_the_requests_of_its_connection(status_server, pause):
    server = status_server()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    sizes = []
    for n in range(3):
        conn.request("GET", f"/nothing-{n}")
        response = conn.getresponse()
        assert response.status == 404
        sizes.append(len(response.read()))
        # A client slow to send its next request leaves its connection to
        # the listener, and the next request may reach another worker.
        time.sleep(pause)
    conn.request("GET", "/status?format=json")
    body = conn.getresponse().read()
    mine = [w for c in json.loads(body)["children"] for w in c["workers"]
            if w["request"] == "GET /status?format=json HTTP/1.1"]
    assert [(w["connection_requests"], w["connection_bytes"]) for w in mine] == [(3, sum(sizes))]
    time.sleep(pause)
    conn.request("GET", "/status?format=html")
    page = conn.getresponse().read().decode()
    rows = re.findall(r'<td>write</td><td class="n">\d+</td><td class="n">\d+</td>'
                      r'<td class="n">(\d+)</td><td class="n">(\d+)</td>.*'
                      r'GET /status\?format=html HTTP/1\.1</td></tr>', page)
    assert rows == [("4", str(sum(sizes) + len(body)))]
    conn.close()
    # A fresh connection starts from nothing.
    mine = [w for c in status_json(server.port)["children"] for w in c["workers"]
            if w["request"] == "GET /status?format=json HTTP/1.1" and w["state"] == "write"]
    assert [(w["connection_requests"], w["connection_bytes"]) for w in mine] == [(0, 0)]


def test_connections_waiting_for_a_request_head_are_counted(status_server):
    server = status_server()

    def head_waits(count):
        doc = status_json(server.port)
        per_child = sum(c["connections"]["head_wait"] for c in doc["children"])
        total = doc["connections"]["head_wait"]
        return doc if total == count and per_child == count else None

    held = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        held.append(s)
    doc = wait_until(lambda: head_waits(2), what="two connections waiting for their heads")
    assert doc["connections"]["keepalive"] == 0 and doc["connections"]["open"] >= 2
    text = get(server.port, "/status?format=text")[1].decode()
    assert "connections_head_wait: 2\n" in text
    metrics = get(server.port, "/status?format=prometheus")[1].decode()
    samples = {s.labels["state"]: s.value
               for f in prometheus_parser.text_string_to_metric_families(metrics)
               if f.name == "velkord_connections" for s in f.samples}
    assert samples["head_wait"] == 2
    assert "2 waiting for a request head" in get(server.port, "/status")[1].decode()
    # The rest of a head: an answer, and the count goes down.
    held[0].sendall(b"Connection: close\r\n\r\n")
    assert raw_rest(held[0]).startswith(b"HTTP/1.1 ")
    wait_until(lambda: head_waits(1), what="one connection left waiting")
    for s in held:
        s.close()
    wait_until(lambda: head_waits(0), what="no connection left waiting")


def raw_rest(s):
    chunks = []
    while chunk := s.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)
