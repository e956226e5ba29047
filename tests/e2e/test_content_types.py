"""The content-type module: Content-Type from the file name's extension,
read from the system's type table or one named by TypesConfig."""
import http.client

import pytest

from conftest import public_docroot, server_conf

TYPES = "LoadModule nem_ista_module modules/nem_ista.so\n"

NAMES = ["page.html", "UPPER.HTML", "style.css", "app.js", "data.json", "pic.png", "pic.jpeg",
         "doc.pdf", "notes.txt", "archive.tar.gz", "noext", ".hidden", "strange.zzqx",
         "trailing.", "movie.mp4"]


@pytest.fixture
def docroot():
    with public_docroot("vktypes", {name: b"x\n" for name in NAMES}) as path:
        yield path


def content_type(server, name):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", "/" + name)
        response = conn.getresponse()
        response.read()
        assert response.status == 200, name
        return response.getheader("Content-Type")
    finally:
        conn.close()


def test_types_from_the_system_table(running_server, docroot):
    server = running_server(TYPES + f'DocumentRoot "{docroot}"\n')
    expected = {
        "page.html": "text/html", "UPPER.HTML": "text/html", "style.css": "text/css",
        "app.js": "text/javascript", "data.json": "application/json", "pic.png": "image/png",
        "pic.jpeg": "image/jpeg", "doc.pdf": "application/pdf", "notes.txt": "text/plain",
        "archive.tar.gz": "application/gzip", "movie.mp4": "video/mp4",
        # No extension, a hidden file, an unknown extension: no type, as
        # without the module.
        "noext": None, ".hidden": None, "strange.zzqx": None, "trailing.": None,
    }
    got = {name: content_type(server, name) for name in expected}
    assert got == expected


def test_directives_override_the_table(running_server, docroot):
    server = running_server(
        TYPES + f'DocumentRoot "{docroot}"\n'
        "AddType application/x-made-up .zzqx\n"
        "AddType Text/X-Mine JS json\n"
        "RemoveType png\n"
        "FallbackType application/octet-stream\n"
        "DefaultTextCharset utf-8\n")
    expected = {
        "strange.zzqx": "application/x-made-up",
        "app.js": "text/x-mine; charset=utf-8",
        "data.json": "text/x-mine; charset=utf-8",
        "page.html": "text/html; charset=utf-8",
        "pic.jpeg": "image/jpeg",
        # Removed from the table and without an extension alike: the fallback.
        "pic.png": "application/octet-stream",
        "noext": "application/octet-stream",
    }
    got = {name: content_type(server, name) for name in expected}
    assert got == expected


def test_force_type_still_wins(running_server, docroot):
    server = running_server(TYPES + f'DocumentRoot "{docroot}"\nForceType image/gif\n')
    assert content_type(server, "page.html") == "image/gif"
    assert content_type(server, "noext") == "image/gif"


def test_a_table_of_our_own(running_server, server_root, docroot):
    server_root.write("conf/my.types",
                      "# comment line\n"
                      "application/x-one one uno\n"
                      "\n"
                      "text/x-two two  # a comment after the extensions\n"
                      "text/x-later two\n")
    for name in ("a.one", "b.UNO", "c.two", "d.html"):
        (docroot / name).write_bytes(b"x\n")
        (docroot / name).chmod(0o644)
    server = running_server(TYPES + f'DocumentRoot "{docroot}"\nTypesConfig conf/my.types\n')
    got = {name: content_type(server, name) for name in ("a.one", "b.UNO", "c.two", "d.html")}
    # Only this table counts: .html is not in it. A later line wins.
    assert got == {"a.one": "application/x-one", "b.UNO": "application/x-one",
                   "c.two": "text/x-later", "d.html": None}


@pytest.mark.parametrize("setup, directive, message", [
    (None, "TypesConfig conf/absent.types", "cannot read the type table"),
    ("dir", "TypesConfig conf/a-directory", "cannot read the type table"),
    (None, "AddType nonsense .x", "is not a media type"),
    (None, "AddType text/plain a/b", "is not a file name extension"),
    (None, "FallbackType nonsense", "is not a media type"),
    (None, "DefaultTextCharset 'utf 8'", "is not a charset name"),
])
def test_bad_configuration_stops_the_start(server_root, setup, directive, message):
    if setup == "dir":
        (server_root.path / "conf" / "a-directory").mkdir()
    server_root.write_conf(server_conf(8, TYPES + directive + "\n"))
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    assert message in result.stderr, result
    if "TypesConfig" in directive:
        # The message names the file.
        assert str(server_root.path / "conf") in result.stderr, result
