"""Byte ranges of files: single and multipart 206 answers checked against
the file, 416, If-Range, the limits, and Range headers that must be
ignored rather than trusted."""
import email.parser
import email.policy
import hashlib
import http.client
import os
import re
import time

import pytest

from conftest import public_docroot

OLD = time.time() - 3600


def pattern(n, seed):
    # Distinct 1 KiB blocks: a misplaced range cannot match by chance.
    blocks = [hashlib.sha256(seed + i.to_bytes(4, "big")).digest() * 32 for i in range(n // 1024 + 1)]
    return b"".join(blocks)[:n]


THOUSAND = pattern(1000, b"thousand")
MIDDLE = pattern(100 * 1024, b"middle")
LARGE = pattern(10 * 1024 * 1024, b"large")


@pytest.fixture(scope="module")
def docroot():
    files = {"k.bin": THOUSAND, "m.bin": MIDDLE, "large.bin": LARGE}
    with public_docroot("vkrange", files) as path:
        for name in files:
            os.utime(path / name, (OLD, OLD))
        yield path


@pytest.fixture
def site(docroot, running_server):
    def start(extra=""):
        return running_server(f'DocumentRoot "{docroot}"\nTimeout 10\nEnableSendfile On\n' + extra)

    return start


def get(server, path, headers, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def parts_of(content_type, body):
    """The parts of a multipart answer as [(Content-range, Content-type, bytes)],
    parsed by Python's email parser."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    assert message.is_multipart(), content_type
    return [(part["Content-range"], part["Content-type"], part.get_payload(decode=True))
            for part in message.iter_parts()]


# (Range value, expected status, expected list of (first, last) ranges).
# None: the whole file with 200; "416": nothing satisfiable.
THOUSAND_CASES = [
    ("bytes=0-", [(0, 999)]),
    ("bytes=-200", [(800, 999)]),
    ("bytes=0-0", [(0, 0)]),
    ("bytes=990-2000", [(990, 999)]),
    ("bytes=-5000", [(0, 999)]),
    ("BYTES=10-19", [(10, 19)]),
    ("bytes=0-99,50-149", [(0, 149)]),
    ("bytes=100-199,0-99", [(0, 199)]),
    ("bytes=0-9,10-19", [(0, 19)]),
    ("bytes=0-1,4-5", [(0, 1), (4, 5)]),
    ("bytes=900-999,0-99", [(900, 999), (0, 99)]),
    ("bytes=0-0,-1", [(0, 0), (999, 999)]),
    ("bytes= 0-9 , 20-29", [(0, 9), (20, 29)]),
    ("bytes=500-600,0-", [(0, 999)]),
    ("bytes=2000-3000,0-9", [(0, 9)]),
    ("bytes=0-9,,20-29", [(0, 9)]),
    ("bytes=0-9223372036854775807", [(0, 999)]),
    ("bytes=2000-3000", "416"),
    ("bytes=1000-", "416"),
    # Nothing usable: the whole file.
    ("bytes=5-1", None),
    ("bytes=a-b", None),
    ("bytes=1-2x", None),
    ("bytes=0x10-0x20", None),
    ("bytes=+1-2", None),
    ("bytes=5", None),
    ("bytes=-", None),
    ("bytes=-0", None),
    ("bytes=", None),
    ("bytes=,0-9", None),
    ("bytes=0-9,x", None),
    ("bytes=0-99999999999999999999", None),
    ("bytes=99999999999999999999-", None),
    ("bytes=-99999999999999999999", None),
    ("bytes=9223372036854775807-9223372036854775808", None),
    ("items=0-9", None),
    ("0-9", None),
    # Many small parts would answer far more than the file.
    ("bytes=" + ",".join(f"{i}-{i}" for i in range(0, 300, 2)), None),
    # Thousands of items: beyond the range or overlap limits.
    ("bytes=" + ",".join(f"{i}-{i}" for i in range(0, 1000, 2)), None),
    ("bytes=" + ",".join("0-0" for _ in range(1800)), None),
    ("bytes=" + ",".join(f"{999 - i}-{999 - i}" for i in range(0, 40)), None),
]


def check_ranged(status, headers, body, expected, data, label):
    if expected is None:
        assert (status, body) == (200, data), label
        assert "Content-Range" not in headers, label
        return
    if expected == "416":
        assert status == 416, label
        assert headers["Content-Range"] == f"bytes */{len(data)}", label
        assert b"None of the range-specifier values" in body, label
        return
    assert status == 206, label
    if len(expected) == 1:
        first, last = expected[0]
        assert headers["Content-Range"] == f"bytes {first}-{last}/{len(data)}", label
        assert headers["Content-Length"] == str(last - first + 1), label
        assert body == data[first:last + 1], label
        return
    assert re.fullmatch(r"multipart/byteranges; boundary=[0-9a-f]+", headers["Content-Type"]), label
    boundary = headers["Content-Type"].split("=", 1)[1]
    assert body.endswith(b"\r\n--" + boundary.encode() + b"--\r\n"), label
    got = parts_of(headers["Content-Type"], body)
    assert [(cr, payload) for cr, _, payload in got] == [
        (f"bytes {a}-{b}/{len(data)}", data[a:b + 1]) for a, b in expected], label


def test_ranges_of_a_thousand_bytes(site):
    server = site()
    failures = []
    for value, expected in THOUSAND_CASES:
        status, headers, body = get(server, "/k.bin", {"Range": value})
        try:
            check_ranged(status, headers, body, expected, THOUSAND, value[:60])
        except AssertionError as e:
            failures.append(f"{value[:60]}: {status} {headers.get('Content-Range')} {e}")
    assert not failures, "\n".join(failures)
    # The server is still well.
    assert get(server, "/k.bin", {})[0] == 200


def test_multipart_parts_carry_the_type_and_a_fresh_boundary(site):
    server = site("ForceType text/plain\nAddDefaultCharset utf-8\n")
    status, headers, body = get(server, "/k.bin", {"Range": "bytes=0-1,4-5,998-"})
    assert status == 206
    parts = parts_of(headers["Content-Type"], body)
    assert body.count(b"\r\nContent-type: text/plain; charset=utf-8\r\nContent-range: bytes ") == 3
    assert [p[2] for p in parts] == [THOUSAND[0:2], THOUSAND[4:6], THOUSAND[998:]]
    assert int(headers["Content-Length"]) == len(body)
    # The old header name asks for the old media type.
    status, headers, body = get(server, "/k.bin", {"Request-Range": "bytes=0-1,4-5"})
    assert status == 206 and headers["Content-Type"].startswith("multipart/x-byteranges; boundary=")
    assert [p[2] for p in parts_of(headers["Content-Type"], body)] == [THOUSAND[0:2], THOUSAND[4:6]]


def test_range_of_a_large_file_is_the_same_bytes(site):
    server = site()
    status, headers, body = get(server, "/large.bin", {"Range": "bytes=1234567-7654320"})
    assert status == 206 and headers["Content-Range"] == f"bytes 1234567-7654320/{len(LARGE)}"
    assert body == LARGE[1234567:7654321]
    spans = [(0, 65535), (4 * 1024 * 1024, 4 * 1024 * 1024 + 99999), (len(LARGE) - 70000,
                                                                         len(LARGE) - 1)]
    status, headers, body = get(server, "/large.bin",
                                {"Range": "bytes=" + ",".join(f"{a}-{b}" for a, b in spans)})
    assert status == 206
    assert [p[2] for p in parts_of(headers["Content-Type"], body)] == [
        LARGE[a:b + 1] for a, b in spans]
    status, _, body = get(server, "/large.bin", {"Range": "bytes=-1"})
    assert (status, body) == (206, LARGE[-1:])


def test_two_hundred_ranges_and_one_more(site):
    server = site()
    spans = [(i * 500, i * 500 + 99) for i in range(201)]

    def ask(n):
        return get(server, "/m.bin", {"Range": "bytes=" + ",".join(f"{a}-{b}" for a, b in spans[:n])})

    status, headers, body = ask(200)
    assert status == 206
    assert [p[2] for p in parts_of(headers["Content-Type"], body)] == [
        MIDDLE[a:b + 1] for a, b in spans[:200]]
    assert ask(201)[::2] == (200, MIDDLE)


def test_if_range(site, docroot):
    server = site()
    status, headers, _ = get(server, "/k.bin", {})
    etag, last_modified = headers["ETag"], headers["Last-Modified"]
    assert headers["Accept-Ranges"] == "bytes"
    cases = [
        (etag, 206),
        (last_modified, 206),
        ('"0-0"', 200),
        ("W/" + etag, 200),
        (last_modified.replace("GMT", "UTC"), 200),
        ("Mon, 01 Jan 1990 00:00:00 GMT", 200),
        ("junk", 200),
        ("Tue, junk", 200),
        ('"', 200),
    ]
    got = [(value, get(server, "/k.bin", {"Range": "bytes=0-9", "If-Range": value})[::2])
           for value, _ in cases]
    assert got == [(value, (want, THOUSAND[:10] if want == 206 else THOUSAND))
                   for value, want in cases]


@pytest.mark.parametrize("conf, value, expected", [
    ("MaxRanges none", "bytes=0-9", None),
    ("MaxRanges none", "bytes=2000-", None),
    ("MaxRanges 1", "bytes=0-1,4-5", None),
    ("MaxRanges 2", "bytes=0-1,4-5", [(0, 1), (4, 5)]),
    ("MaxRangeReversals none", "bytes=100-199,0-99", None),
    ("MaxRangeReversals none", "bytes=0-99,100-199", [(0, 199)]),
    ("MaxRangeOverlaps 1", "bytes=0-9,5-14,10-19", None),
    ("MaxRangeOverlaps 2", "bytes=0-9,5-14,10-19", [(0, 19)]),
    ("MaxRangeOverlaps unlimited", "bytes=" + ",".join("0-0" for _ in range(50)), [(0, 0)]),
])
def test_range_limits(site, conf, value, expected):
    server = site(conf + "\n")
    status, headers, body = get(server, "/k.bin", {"Range": value})
    check_ranged(status, headers, body, expected, THOUSAND, value)
    assert headers["Accept-Ranges"] == ("none" if conf == "MaxRanges none" else "bytes")


def test_head_and_errors_are_not_ranged(site):
    server = site()
    status, headers, body = get(server, "/k.bin", {"Range": "bytes=0-9"}, method="HEAD")
    assert (status, headers["Content-Range"], headers["Content-Length"], body) == (
        206, "bytes 0-9/1000", "10", b"")
    status, headers, body = get(server, "/missing", {"Range": "bytes=0-9"})
    assert status == 404 and "Content-Range" not in headers
    assert b"was not found on this server" in body


def test_ranged_answers_keep_the_connection_usable(site):
    server = site()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        for value, expected in [("bytes=0-9", [(0, 9)]), ("bytes=5000-", "416"),
                                ("bytes=0-1,4-5", [(0, 1), (4, 5)]), ("bytes=x", None),
                                (",".join(["bytes=0-0"] + [f"{i}-{i}" for i in range(2, 200, 2)]), None),
                                ("bytes=-3", [(997, 999)])]:
            conn.request("GET", "/k.bin", headers={"Range": value})
            resp = conn.getresponse()
            body = resp.read()
            check_ranged(resp.status, dict(resp.getheaders()), body, expected, THOUSAND, value[:40])
            assert resp.getheader("Connection") != "close", value[:40]
    finally:
        conn.close()
