"""Sub-requests asked for by a module (tests/modules/mod_iface.cpp, route
/iface/subreq): the lookup's answer, its body joined to the asking
response, and paths that try to leave the document root."""
import http.client
import os

import pytest

from conftest import public_docroot, wait_until

IFACE = "LoadModule iface_module modules/mod_iface.so\n"


@pytest.fixture(scope="module")
def docroot():
    files = {"dir/page.txt": "the page\n", "dir/sub/deep.txt": "deep\n", "closed.txt": "private\n"}
    with public_docroot("vksub", files) as path:
        os.chmod(path / "closed.txt", 0)
        yield path


@pytest.fixture
def server(docroot, running_server):
    return running_server(IFACE + f'DocumentRoot "{docroot}"\nForceType text/plain\nTimeout 10\n')


def ask(server, uri, run=True):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", f"/iface/subreq?uri={uri}&run={int(run)}",
                     headers={"Content-Length": "0"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def test_lookup_and_run(server, docroot):
    assert ask(server, "/dir/page.txt", run=False) == (
        200, f"status 200 uri /dir/page.txt file {docroot}/dir/page.txt type text/plain\nend\n")
    assert ask(server, "/dir/page.txt") == (
        200, f"status 200 uri /dir/page.txt file {docroot}/dir/page.txt type text/plain\n"
             "the page\nresult 0\nend\n")
    # Relative to the asking request's directory (/iface/).
    status, body = ask(server, "../dir/sub/deep.txt")
    assert (status, body.splitlines()[1:]) == (200, ["deep", "result 0", "end"])
    # A missing file passes the lookup; running it fails, reported to the
    # asking module only: no body, no error page.
    assert ask(server, "/dir/none.txt") == (
        200, f"status 200 uri /dir/none.txt file {docroot}/dir/none.txt type text/plain\n"
             "result 404\nend\n")
    # A malformed path fails the lookup itself.
    assert ask(server, "/dir/%zz") == (200, "status 400 uri /dir/%zz file - type -\nend\n")


@pytest.mark.parametrize("uri", [
    "/../../../../etc/passwd",
    "../../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/dir/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd",
    "/dir/..%5c..%5c..%5cetc/passwd",
    "//etc/passwd",
    "/closed.txt",
    "/dir/page.txt%00.html",
])
def test_lookups_never_leave_the_document_root(server, docroot, uri):
    status, body = ask(server, uri)
    assert status == 200
    assert "root:" not in body and "private" not in body and "result 0" not in body
    assert body.endswith("end\n")
    first = body.splitlines()[0]
    # Either refused, or a name inside the document root that does not exist
    # or cannot be read (the run answers nothing).
    assert not first.startswith("status 200") or f"file {docroot}/" in first, first


def test_nesting_stops_at_the_limit(docroot, running_server):
    server = running_server(IFACE + f'DocumentRoot "{docroot}"\nLimitInternalRecursion 10 4\n')
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    conn.request("GET", "/iface/subreq?run=1")
    resp = conn.getresponse()
    lines = resp.read().decode().splitlines()
    conn.close()
    assert resp.status == 200
    statuses = [line.split()[1] for line in lines if line.startswith("status ")]
    assert statuses == ["200", "200", "200", "200", "500"]
    assert lines.count("end") == 5
    wait_until(lambda: "VQ00125: Request exceeded the limit of 4 subrequest nesting levels"
               in server.log_text(), what="the nesting message")


def get(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def test_lookups_by_file_name(server, docroot):
    # The asking request maps to {docroot}/iface (with path info): names are
    # taken relative to {docroot}/.
    assert get(server, "/iface/subfile?file=dir/page.txt&run=1") == (
        200, f"status 200 uri  file {docroot}/dir/page.txt type text/plain\nthe page\nresult 0\nend\n")
    # Beside it: the path is the asking request's directory and the name.
    assert get(server, "/iface/subfile?file=closed.txt") == (
        200, f"status 200 uri /iface/closed.txt file {docroot}/closed.txt type text/plain\nend\n")
    for name in ("../../../../etc/passwd", "/etc/passwd", "dir/../../etc/passwd"):
        status, body = get(server, f"/iface/subfile?file={name}&run=1")
        assert (status, body.splitlines()[0].split()[:2], body.splitlines()[-1]) == (
            200, ["status", "403"], "end"), name
        assert "root:" not in body
    wait_until(lambda: "VQ10121: Sub-request for file /etc/passwd refused" in server.log_text(),
               what="the refusal")


def test_lookups_by_directory_entry(server, docroot):
    for stat in (0, 1):
        assert get(server, f"/iface/dirent?name=dir&stat={stat}") == (
            200, f"status 200 uri /dir file {docroot}/dir/ type text/plain\nend\n"), stat
        assert get(server, f"/iface/dirent?name=closed.txt&stat={stat}") == (
            200, f"status 200 uri /closed.txt file {docroot}/closed.txt type text/plain\nend\n"), stat
    # A name with a percent sign is escaped for the URI, so that decoding
    # the path gives the name back rather than "a b".
    assert get(server, "/iface/dirent?name=a%20b") == (
        200, f"status 200 uri /a%20b file {docroot}/a%20b type text/plain\nend\n")


def test_fast_redirect_takes_the_lookup_over(server, docroot):
    assert get(server, "/iface/fast?uri=/dir/page.txt") == (
        200, f"status 200 uri /dir/page.txt file {docroot}/dir/page.txt type text/plain note yes\n")
    assert get(server, "/iface/fast?uri=/dir/%zz") == (
        200, f"status 400 uri /iface/fast file {docroot}/iface type text/plain note -\n")
