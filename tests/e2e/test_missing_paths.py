"""The directory walk of paths whose file is missing: where the existing
part ends, links on the way (dangling ones, refused ones), path info past a
file, and files that appear and go between requests."""
import http.client
import os

from conftest import public_docroot

FILES = {"f.txt": "f\n", "dir/g.txt": "g\n", "nolinks/h.txt": "h\n", "pathinfo/p.txt": "p\n",
         "deep/a/b/c.txt": "c\n", "here/d.txt": "d\n"}

# (path, status, body: of a 200, or the text of an ErrorDocument)
CASES = [
    ("/f.txt", 200, b"f\n"),
    ("/none.txt", 404, None),
    ("/nodir/none.txt", 404, None),
    ("/a/b/c/d/e", 404, None),
    ("/dir/none", 404, None),
    ("/dir/none/", 404, None),
    ("/deep/a/none/x", 404, None),
    ("/deep/a/b/c.txt", 200, b"c\n"),
    ("/f.txt/extra", 404, None),
    ("/f.txt/", 404, None),
    ("/pathinfo/p.txt/more/parts", 200, b"p\n"),
    ("/pathinfo/none/more", 404, None),
    ("/link_dir/g.txt", 200, b"g\n"),
    ("/link_dir/none", 404, None),
    ("/link_dir/none/deeper", 404, None),
    ("/dangling", 403, None),
    ("/dangling/x", 403, None),
    ("/dir/dangling2", 403, None),
    ("/nolinks/inner/g.txt", 403, None),
    ("/nolinks/inner/none", 403, None),
    ("/nolinks/dangling3", 403, None),
    ("/nolinks/none", 404, None),
    # The sections of a directory that is not there do not apply.
    ("/ghost/x", 404, None),
    ("/dir/ghost/x/y", 404, None),
    ("/here/x", 404, b"in here"),
]


def get(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        builtin = response.status != 200 and body.startswith(b"<!DOCTYPE")
        return response.status, None if builtin else body
    finally:
        conn.close()


def start(running_server, d):
    return running_server(f"""DocumentRoot "{d}"
<Directory "{d}/nolinks">
  Options -FollowSymLinks
</Directory>
<Directory "{d}/pathinfo">
  AcceptPathInfo On
</Directory>
<Directory "{d}/ghost">
  ErrorDocument 404 "in ghost"
</Directory>
<Directory "{d}/dir/ghost">
  ErrorDocument 404 "in ghost"
</Directory>
<Directory "{d}/here">
  ErrorDocument 404 "in here"
</Directory>
""")


def test_walk_of_missing_paths(running_server):
    with public_docroot("vkmiss", FILES) as d:
        os.symlink(d / "dir", d / "link_dir")
        os.symlink("nowhere", d / "dangling")
        os.symlink("nowhere", d / "dir" / "dangling2")
        os.symlink(d / "dir", d / "nolinks" / "inner")
        os.symlink("nowhere", d / "nolinks" / "dangling3")
        server = start(running_server, d)
        got = [(path,) + get(server, path) for path, _, _ in CASES]
        assert got == CASES


def test_files_that_appear_and_go_between_requests(running_server):
    with public_docroot("vkmiss", FILES) as d:
        server = start(running_server, d)
        assert get(server, "/later/new.txt") == (404, None)
        (d / "later").mkdir()
        (d / "later").chmod(0o755)
        assert get(server, "/later/new.txt") == (404, None)
        (d / "later" / "new.txt").write_text("new\n")
        assert get(server, "/later/new.txt") == (200, b"new\n")
        (d / "later" / "new.txt").unlink()
        assert get(server, "/later/new.txt") == (404, None)
        os.symlink("nowhere", d / "later" / "new.txt")
        assert get(server, "/later/new.txt") == (403, None)
        (d / "later" / "new.txt").unlink()
        (d / "later").rmdir()
        (d / "later").write_text("now a file\n")
        assert get(server, "/later/new.txt") == (404, None)
