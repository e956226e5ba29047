"""Error responses: the built-in pages byte for byte with hostile request
values escaped, the three ErrorDocument forms, error documents that fail or
loop, and the internal redirects behind local ones."""
import os
import re
import socket

import pytest

from conftest import public_docroot, wait_until

IFACE = "LoadModule iface_module modules/mod_iface.so\n"
ADMIN = "web<master>&co@example.test"
SITE = (f'ServerName www.example.test\nServerTokens Prod\nServerSignature On\nServerAdmin "{ADMIN}"\n'
        "Timeout 10\nLimitRequestBody 10\n")
ERROR_PAGE = b"<p>Sorry, that is gone.</p>\n"


@pytest.fixture(scope="module")
def docroot():
    files = {"k.txt": "a file\n", "errors/404.html": ERROR_PAGE, "a<b>.txt": "private\n"}
    with public_docroot("vkerr", files) as path:
        os.chmod(path / "a<b>.txt", 0)
        yield path


@pytest.fixture
def site(docroot, running_server):
    def start(extra=""):
        return running_server(IFACE + f'DocumentRoot "{docroot}"\n' + SITE + extra)

    return start


def exchange(server, head, body=b""):
    """One request on its own connection: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=20) as s:
        s.sendall(head.encode("latin-1") + f"Host: www.example.test:{server.port}\r\n".encode()
                  + b"Connection: close\r\n\r\n" + body)
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    header_block, _, payload = raw.partition(b"\r\n\r\n")
    lines = header_block.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.lower()] = value.strip()
    return int(lines[0].split()[1]), headers, payload


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def page(server, status_line, text, additionally=None):
    extra = ""
    if additionally:
        extra = (f"<p>Additionally, a {additionally}\nerror was encountered while trying to use an "
                 "ErrorDocument to handle the request.</p>\n")
    return ('<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">\n<html><head>\n'
            f"<title>{status_line}</title>\n</head><body>\n<h1>{status_line[4:]}</h1>\n{text}{extra}"
            f"<hr>\n<address>Velkor Server at www.example.test Port {server.port}</address>\n"
            "</body></html>\n").encode("latin-1")


HOSTILE = "/<script>alert(\"x\")</script>&'.html"
HOSTILE_WIRE = "/%3Cscript%3Ealert(%22x%22)%3C/script%3E&'.html"
INTERNAL = ("<p>The server encountered an internal error or\nmisconfiguration and was unable to "
            "complete\nyour request.</p>\n<p>Please contact the server administrator at \n "
            f"{escape(ADMIN)} to inform them of the time this error occurred,\n and the actions you "
            "performed just before this error.</p>\n<p>More information about this error may be "
            "available\nin the server error log.</p>\n")

# (request line and fields, body, status line, page text)
PAGES = [
    (f"GET {HOSTILE_WIRE} HTTP/1.1\r\n", b"", "404 Not Found",
     f"<p>The requested URL {escape(HOSTILE)} was not found on this server.</p>\n"),
    ("GET /a%3Cb%3E.txt HTTP/1.1\r\n", b"", "403 Forbidden",
     "<p>You don't have permission to access /a&lt;b&gt;.txt\non this server.</p>\n"),
    (f"DELETE {HOSTILE_WIRE} HTTP/1.1\r\n", b"", "405 Method Not Allowed",
     f"<p>The requested method DELETE is not allowed for the URL {escape(HOSTILE)}.</p>\n"),
    (f"BREW {HOSTILE_WIRE} HTTP/1.1\r\n", b"", "501 Not Implemented",
     f"<p>BREW to {escape(HOSTILE)} not supported.<br />\n</p>\n"),
    (f"POST {HOSTILE_WIRE} HTTP/1.1\r\nContent-Length: 20\r\n", b"x" * 20,
     "413 Request Entity Too Large",
     f"The requested resource<br />{escape(HOSTILE)}<br />\ndoes not allow request data with POST "
     "requests, or the amount of data provided in\nthe request exceeds the capacity limit.\n"),
    ("GET /iface/status?code=500 HTTP/1.1\r\n", b"", "500 Internal Server Error", INTERNAL),
    ("GET /iface/status?code=410 HTTP/1.1\r\n", b"", "410 Gone",
     "<p>The requested resource<br />/iface/status<br />\nis no longer available on this server "
     "and there is no forwarding address.\nPlease remove all references to this resource.</p>\n"),
    ("GET /iface/status?code=503 HTTP/1.1\r\n", b"", "503 Service Unavailable",
     "<p>The server is temporarily unable to service your\nrequest due to maintenance downtime or "
     "capacity\nproblems. Please try again later.</p>\n"),
    # Error notes are the module's own markup, passed as they are.
    ("GET /iface/status?code=400&notes=<b>bad</b> HTTP/1.1\r\n", b"", "400 Bad Request",
     "<p>Your browser sent a request that this server could not understand.<br />\n<b>bad</b></p>\n"),
    ("GET /k.txt HTTP/1.1\r\nRange: bytes=500-\r\n", b"", "416 Requested Range Not Satisfiable",
     "<p>None of the range-specifier values in the Range\nrequest-header field overlap the current "
     "extent\nof the selected resource.</p>\n"),
]


def test_built_in_pages_escape_what_the_request_said(site):
    server = site()
    failures = []
    for head, body, status_line, text in PAGES:
        status, headers, payload = exchange(server, head, body)
        want = page(server, status_line, text)
        if (status, payload) != (int(status_line[:3]), want):
            failures.append(f"{head!r}: {status}\n  got  {payload!r}\n  want {want!r}")
        elif headers["content-type"] != "text/html; charset=iso-8859-1":
            failures.append(f"{head!r}: Content-Type {headers['content-type']}")
    assert not failures, "\n".join(failures)


def test_headers_of_error_responses(site):
    server = site()
    status, headers, _ = exchange(server, "DELETE /k.txt HTTP/1.1\r\n")
    assert status == 405 and "GET" in headers["allow"] and "DELETE" not in headers["allow"]
    status, headers, payload = exchange(server, f"HEAD {HOSTILE_WIRE} HTTP/1.1\r\n")
    assert (status, payload, headers["content-type"]) == (404, b"", "text/html; charset=iso-8859-1")
    status, headers, _ = exchange(server, "GET /iface/status?code=404&env=suppress-error-charset HTTP/1.1\r\n")
    assert (status, headers["content-type"]) == (404, "text/html")


@pytest.mark.parametrize("line, title", [
    ("404+Vanished", "404 Vanished"),
    ("404", "404 Unknown Reason"),
    ("404+", "404 Unknown Reason"),
    # Texts that do not fit the status leave its own line.
    ("410+Gone+away", "404 Not Found"),
    ("404x", "404 Not Found"),
    ("4044", "404 Not Found"),
    ("404++", "404 Not Found"),
])
def test_module_status_text_titles_the_page(site, line, title):
    server = site()
    status, _, payload = exchange(server, f"GET /iface/status?code=404&line={line} HTTP/1.1\r\n")
    want = page(server, title, "<p>The requested URL /iface/status was not found on this server.</p>\n")
    assert (status, payload) == (404, want)


def test_error_document_forms(site, docroot):
    server = site('ErrorDocument 404 /errors/404.html\n'
                  'ErrorDocument 410 "Gone for good, sorry"\n'
                  "ErrorDocument 403 http://elsewhere.example/denied?a=<b>\n"
                  "ErrorDocument 503 /iface/env\n"
                  "ErrorDocument 500 /errors/missing.html\n")
    # A local document: the status stays, the body is the document's.
    status, headers, payload = exchange(server, f"GET {HOSTILE_WIRE} HTTP/1.1\r\n")
    assert (status, payload) == (404, ERROR_PAGE)
    # A text: exactly that text.
    status, headers, payload = exchange(server, "GET /iface/status?code=410 HTTP/1.1\r\n")
    assert (status, payload, headers["content-type"]) == (
        410, b"Gone for good, sorry", "text/html; charset=iso-8859-1")
    # A URL: a redirect there.
    status, headers, payload = exchange(server, "GET /a%3Cb%3E.txt HTTP/1.1\r\n")
    assert (status, headers["location"]) == (302, "http://elsewhere.example/denied?a=<b>")
    assert payload == page(server, "302 Found", '<p>The document has moved <a href="'
                           'http://elsewhere.example/denied?a=&lt;b&gt;">here</a>.</p>\n')
    # The document is fetched with GET and sees what failed.
    status, headers, payload = exchange(
        server, "POST /iface/status?code=503&notes=full HTTP/1.1\r\nContent-Length: 3\r\n", b"abc")
    assert status == 503
    lines = payload.decode().splitlines()
    assert lines[0] == "status 503 method GET type application/octet-stream"
    assert {"REDIRECT_STATUS=503", "REDIRECT_REQUEST_METHOD=POST", "REDIRECT_ERROR_NOTES=full"} <= set(lines)
    # A local document that fails itself: the first page, and a word on the second failure.
    status, headers, payload = exchange(server, "GET /iface/status?code=500 HTTP/1.1\r\n")
    assert (status, payload) == (500, page(server, "500 Internal Server Error", INTERNAL,
                                           additionally="404 Not Found"))


def test_error_documents_that_point_at_themselves_or_loop(site):
    server = site("ErrorDocument 404 /missing-too\nErrorDocument 503 /iface/redirect\n"
                  "LogLevel info http:debug\n")
    status, _, payload = exchange(server, "GET /missing-too HTTP/1.1\r\n")
    assert (status, payload) == (404, page(
        server, "404 Not Found", "<p>The requested URL /missing-too was not found on this server.</p>\n",
        additionally="404 Not Found"))
    # Into a redirect loop: stopped at the limit, answered for the first request.
    status, _, payload = exchange(server, "GET /iface/status?code=503 HTTP/1.1\r\n")
    assert (status, payload) == (503, page(
        server, "503 Service Unavailable",
        "<p>The server is temporarily unable to service your\nrequest due to maintenance downtime or "
        "capacity\nproblems. Please try again later.</p>\n", additionally="500 Internal Server Error"))
    wait_until(lambda: "VQ00124: Request exceeded the limit of 10 internal redirects" in server.log_text(),
               what="the recursion message")
    # Still answering.
    assert exchange(server, "GET /k.txt HTTP/1.1\r\n")[::2] == (200, b"a file\n")


def test_redirect_loop_stops_at_the_configured_limit(site):
    server = site("LimitInternalRecursion 3\nLogLevel info http:debug\n")
    status, _, payload = exchange(server, "GET /iface/redirect HTTP/1.1\r\n")
    assert (status, payload) == (500, page(server, "500 Internal Server Error", INTERNAL))
    log = wait_until(lambda: "VQ00122" in server.log_text() and server.log_text(), what="the backtrace")
    assert "VQ00124: Request exceeded the limit of 3 internal redirects" in log
    assert "VQ00121: r->uri = /iface/redirect" in log
    assert len(re.findall(r"VQ00122: redirected from r->uri = /iface/redirect", log)) == 3
    # A redirect that works: the environment of the earlier request, renamed.
    status, _, payload = exchange(server, "GET /iface/redirect?uri=/iface/env HTTP/1.1\r\n")
    assert status == 200
    assert payload.decode().splitlines()[0] == "status 200 method GET type application/octet-stream"
    assert "REDIRECT_STATUS=200" in payload.decode().splitlines()
    # Keeping the handler keeps the content type it was chosen by.
    status, _, payload = exchange(server, "GET /iface/redirect?uri=/iface/env&type=text/x-kept HTTP/1.1\r\n")
    assert (status, payload.decode().splitlines()[0]) == (200, "status 200 method GET type text/x-kept")
    # Nothing to say: no body.
    status, headers, payload = exchange(server, "GET /iface/status?code=204 HTTP/1.1\r\n")
    assert (status, payload) == (204, b"")
