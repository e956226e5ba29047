"""Directory requests through the real server with the tav_orin module: the
trailing-slash redirect, index files, listings in both forms and their
order, hostile names, and the refusal without an index or Indexes."""
import html.parser
import http.client
import os
import time
import urllib.parse

import pytest

from conftest import public_docroot

MODULE = "LoadModule tav_orin_module modules/tav_orin.so\n"

HOSTILE = [b"<script>alert(1)", b"<img src=x onerror=alert(1)>", b"q\"uo'te", b"new\nline", b"bad\xff\xfe",
           b"tab\there", b"amp&lt;", b"javascript:alert(1)", "caf\u00e9".encode()]


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


@pytest.fixture
def site(running_server):
    """site(files, extra_conf): a server on a fresh document root."""
    roots = []

    def start(files, extra=""):
        ctx = public_docroot("vkdir", files)
        path = ctx.__enter__()
        roots.append(ctx)
        server = running_server(MODULE + f'DocumentRoot "{path}"\n' + extra)
        return server, path

    yield start
    for ctx in roots:
        ctx.__exit__(None, None, None)


@pytest.mark.parametrize("request_path, location", [
    ("/d", "/d/"),
    ("/d?x=1&y=%20", "/d/?x=1&y=%20"),
    ("/with%20space", "/with%20space/"),
])
def test_slash_redirect_keeps_the_query(site, request_path, location):
    server, _ = site({"d/index.html": "D\n", "with space/index.html": "S\n"})
    response, _ = get(server.port, request_path)
    assert response.status == 301
    assert response.getheader("Location") == f"http://127.0.0.1:{server.port}{location}"
    followed, body = get(server.port, location)
    assert followed.status == 200
    assert body in (b"D\n", b"S\n")


@pytest.mark.parametrize("names, files, served", [
    (None, ["index.html", "home.htm"], b"index.html"),
    ("home.htm index.html", ["index.html", "home.htm"], b"home.htm"),
    ("home.htm index.html", ["index.html"], b"index.html"),
    # A directory of the name is no index.
    ("home.htm index.html", ["home.htm/x", "index.html"], b"index.html"),
])
def test_first_existing_index_name(site, names, files, served):
    server, _ = site({f"d/{f}": f for f in files},
                     f"IndexNames {names}\n" if names else "")
    response, body = get(server.port, "/d/")
    assert response.status == 200
    assert body == served


def test_force_type_applies_to_the_index(site):
    # The index is chosen before the core applies ForceType, as after a redirect.
    server, _ = site({"d/index.html": "i"}, "ForceType text/x-forced\n")
    response, body = get(server.port, "/d/")
    assert (response.status, body) == (200, b"i")
    assert response.getheader("Content-Type") == "text/x-forced"


def test_the_index_gets_the_configuration_of_its_own_path(site):
    # Looked up as a request of its own: a <Files> section for the index
    # name applies to it, and the next name is tried when the first is gone.
    server, root = site({"d/index.html": "i", "d/home.html": "h"},
                        'IndexNames index.html home.html\n'
                        '<Files "home.html">\n  ForceType text/x-home\n</Files>\n')
    response, body = get(server.port, "/d/")
    assert (response.status, body) == (200, b"i")
    os.unlink(root / "d" / "index.html")
    response, body = get(server.port, "/d/")
    assert (response.status, body) == (200, b"h")
    assert response.getheader("Content-Type") == "text/x-home"


@pytest.mark.parametrize("options, served", [
    ("Indexes FollowSymLinks", b"target\n"),
    ("Indexes", None),  # links not followed: the listing instead
])
def test_linked_index_follows_the_link_options(site, options, served):
    server, path = site({"target.html": "target\n", "d/other": "o"}, f"Options {options}\n")
    os.symlink(path / "target.html", path / "d" / "index.html")
    response, body = get(server.port, "/d/")
    assert response.status == 200
    if served:
        assert body == served
    else:
        assert b"./other" in body


def test_forbidden_without_index_or_indexes(site):
    server, path = site({"d/readme.txt": "r"})
    response, body = get(server.port, "/d/")
    assert response.status == 403
    assert b"readme" not in body
    assert "VQ10172: Cannot serve directory" in server.log_text()
    # The redirect still comes first.
    assert get(server.port, "/d")[0].status == 301


class _Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = set()
        self.links = []  # (href, text)
        self._href = None

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag == "a":
            self._href = dict(attrs)["href"]
            self.links.append([self._href, ""])

    def handle_endtag(self, tag):
        if tag == "a":
            self._href = None

    def handle_data(self, data):
        if self._href is not None:
            self.links[-1][1] += data


def make_hostile(path):
    for name in HOSTILE + [b".hidden", b".htaccess", b"visible.txt"]:
        with open(os.path.join(os.fsencode(path), b"d", name), "wb") as f:
            f.write(b"x")
    os.mkdir(os.path.join(os.fsencode(path), b"d", b"sub<dir>"))
    os.chmod(os.path.join(os.fsencode(path), b"d", b"sub<dir>"), 0o755)


def shown(name):
    """The text a listing shows for a name."""
    out = ""
    for part in name.decode("utf-8", errors="surrogateescape"):
        c = ord(part)
        if 0xDC80 <= c <= 0xDCFF:
            out += "\\x%02x" % (c - 0xDC00)
        elif c < 0x20 or c == 0x7F or part == "\\":
            out += "\\x%02x" % c
        else:
            out += part
    return out


def test_hostile_names_are_escaped_in_html(site):
    server, path = site({"d/keep": "k"}, "Options Indexes\n")
    make_hostile(path)
    response, body = get(server.port, "/d/")
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/html; charset=utf-8"
    text = body.decode("utf-8")  # strict: bytes that are not UTF-8 never reach the page
    page = _Page()
    page.feed(text)
    # No name became markup: only the page's own elements.
    assert page.tags <= {"html", "head", "meta", "link", "title", "style", "body", "h1", "table",
                         "thead", "tbody", "tr", "th", "td", "a", "time", "hr", "address"}
    entries = {href: label for href, label in page.links
               if not href.startswith("?") and href != "../"}
    expected = {}
    for name in HOSTILE + [b"keep", b"visible.txt"]:
        expected["./" + urllib.parse.quote_from_bytes(name, safe="")] = shown(name)
    expected["./sub%3Cdir%3E/"] = "sub<dir>/"
    assert entries == expected
    # A link leads back to the file it names.
    for href in entries:
        assert get(server.port, "/d/" + href[2:])[0].status in (200, 301)
    # The directory's own name is escaped in the title and heading too.
    response, body = get(server.port, "/d/sub%3Cdir%3E/")
    assert response.status == 200
    assert b"<dir>" not in body and body.count(b"Index of /d/sub&lt;dir&gt;/") == 2


def test_hostile_names_in_the_text_form(site):
    server, path = site({"d/keep": "k"}, "Options Indexes\n")
    make_hostile(path)
    response, body = get(server.port, "/d/?format=text")
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/plain; charset=utf-8"
    lines = body.decode("utf-8").split("\n")
    assert lines[-1] == ""
    names = []
    for line in lines[:-1]:
        name, size, mtime = line.split("\t")
        time.strptime(mtime, "%Y-%m-%dT%H:%M:%SZ")
        names.append(name)
        assert size == ("-" if name.endswith("/") else "1")
    # Directories first, then byte order of the names themselves.
    files = sorted(HOSTILE + [b"keep", b"visible.txt"])
    assert names == ["sub<dir>/"] + [shown(n) for n in files]


def test_unreadable_directory_is_forbidden(site):
    server, path = site({"d/x": "x"}, "Options Indexes\n")
    os.chmod(path / "d", 0o311)  # searchable, not readable
    try:
        response, _ = get(server.port, "/d/")
        assert response.status == 403
        assert "VQ10170: Cannot read directory" in server.log_text()
        assert get(server.port, "/d/x")[0].status == 200  # its files are still served
    finally:
        os.chmod(path / "d", 0o755)


@pytest.mark.parametrize("query, order", [
    ("", ["dir/", "a", "b", "c"]),
    ("?sort=name&order=desc", ["dir/", "c", "b", "a"]),
    ("?sort=size", ["dir/", "b", "c", "a"]),
    ("?sort=size&order=desc", ["dir/", "a", "c", "b"]),
    ("?sort=time", ["dir/", "c", "a", "b"]),
    ("?sort=time&order=desc", ["dir/", "b", "a", "c"]),
    ("?sort=bogus&order=sideways", ["dir/", "a", "b", "c"]),
])
def test_listing_order(site, query, order):
    server, path = site({"d/a": "a" * 300, "d/b": "b", "d/c": "c" * 20, "d/dir/x": ""},
                        "Options Indexes\n")
    now = time.time()
    for name, age in (("a", 200), ("b", 100), ("c", 300)):
        os.utime(path / "d" / name, (now - age, now - age))
    sep = "&" if query else "?"
    response, body = get(server.port, f"/d/{query}{sep}format=text")
    assert response.status == 200
    assert [line.split("\t")[0] for line in body.decode().splitlines()] == order


def test_listing_order_directive(site):
    server, _ = site({"d/a": "a" * 3, "d/b": "b"}, "Options Indexes\nListingOrder size desc\n")
    _, body = get(server.port, "/d/?format=text")
    assert [line.split("\t")[0] for line in body.decode().splitlines()] == ["a", "b"]


@pytest.mark.parametrize("line, message", [
    ("ListingOrder colour", "ListingOrder: \"colour\" is not name, size or time"),
    ("ListingOrder name up", "ListingOrder: \"up\" is not asc or desc"),
    ("IndexNames sub/index.html", "IndexNames: \"sub/index.html\" is not a file name"),
])
def test_directive_errors(server_root, line, message):
    server_root.write_conf(MODULE + line + "\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert message in result.stderr


def test_root_listing_has_no_parent_link_and_head_has_no_body(site):
    server, _ = site({"f.txt": "f"}, "Options Indexes\nServerSignature On\n")
    response, body = get(server.port, "/")
    page = _Page()
    page.feed(body.decode())
    assert "../" not in [href for href, _ in page.links]
    assert "./f.txt" in [href for href, _ in page.links]
    assert "<hr>\n<address>" in body.decode()  # the signature at the foot
    head, head_body = get(server.port, "/", method="HEAD")
    assert head.status == 200 and head_body == b""


def test_huge_directory_streams(site):
    count = 100_000
    server, path = site({"big/.keep": ""}, "Options Indexes\n")
    big = os.fsencode(path / "big")
    for i in range(count):
        os.close(os.open(os.path.join(big, b"f%06d" % (count - 1 - i)), os.O_CREAT | os.O_WRONLY))
    response, body = get(server.port, "/big/?format=text")
    assert response.status == 200
    # Written as produced: no length known up front.
    assert response.getheader("Transfer-Encoding") == "chunked"
    assert response.getheader("Content-Length") is None
    names = [line.split("\t", 1)[0] for line in body.decode().splitlines()]
    assert names == ["f%06d" % i for i in range(count)]
