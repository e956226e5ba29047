"""Configuration sections against the real binary: the errors `velkord -t`
stops with, and how the directory, location, file and if walks merge the
sections and override files into what a request gets."""
import http.client
import os

import pytest

from conftest import free_port, public_docroot

SECURITY = "LoadModule zir_uziza_module modules/zir_uziza.so\n"

# (id, configuration after the first line, line of the error, message)
BAD_SECTIONS = [
    ("no-gt", "<Directory /tmp\n</Directory>\n", 2, "<Directory> directive missing closing '>'"),
    ("no-path", "<Directory>\n</Directory>\n", 2,
     "<Directory> directive requires additional arguments"),
    ("location-no-path", "<Location >\n</Location>\n", 2,
     "<Location> directive requires additional arguments"),
    ("tilde-no-pattern", "<Directory ~>\n</Directory>\n", 2,
     "<Directory ~ > block must specify a path"),
    ("bad-regex", "<DirectoryMatch \"(\">\n</DirectoryMatch>\n", 2, "Regex could not be compiled"),
    ("bad-location-regex", "<Location ~ \"[a\">\n</Location>\n", 2,
     "Regex could not be compiled"),
    ("bad-files-regex", "<FilesMatch \"*x\">\n</FilesMatch>\n", 2, "Regex could not be compiled"),
    ("two-paths", "<Directory /tmp /var>\nOptions None\n</Directory>\n", 2,
     "Multiple <Directory> arguments not (yet) supported."),
    ("two-conditions", "<If \"true\" \"false\">\nForceType text/x\n</If>\n", 2,
     "Multiple <If> arguments not supported."),
    ("files-in-location", "<Location /x>\n<Files a>\n</Files>\n</Location>\n", 3,
     "<Files> cannot occur within <Location> section"),
    ("location-in-directory", "<Directory /tmp>\n<Location /x>\n</Location>\n</Directory>\n", 3,
     "<Location not allowed here"),
    ("files-in-limit", "<Directory /tmp>\n<Limit GET>\n<Files a>\n</Files>\n</Limit>\n"
     "</Directory>\n", 4, "<Files> cannot occur within <Limit> or <LimitExcept> section"),
    ("if-in-limit", "<Directory /tmp>\n<Limit GET>\n<If \"true\">\n</If>\n</Limit>\n"
     "</Directory>\n", 4, "<If> cannot occur within <Limit> or <LimitExcept> section"),
    ("else-first", "<Else>\n</Else>\n", 2,
     "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same scope"),
    ("elseif-after-else", "<If \"true\">\n</If>\n<Else>\n</Else>\n<ElseIf \"true\">\n</ElseIf>\n",
     6, "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same scope"),
    ("else-argument", "<If \"true\">\n</If>\n<Else x>\n</Else>\n", 4,
     "<Else> does not take an argument"),
    ("if-no-condition", "<If>\n</If>\n", 2, "<If> directive requires additional arguments"),
    ("bad-condition", "<If \"1 -eq\">\n</If>\n", 2,
     "Cannot parse condition clause: syntax error, unexpected $end"),
    ("limit-at-server", "<Limit GET>\n</Limit>\n", 2, "<Limit not allowed here"),
    ("limit-trace", "<Directory /tmp>\n<Limit TRACE>\n</Limit>\n</Directory>\n", 3,
     "TRACE cannot be controlled by <Limit>, see TraceEnable"),
    ("limit-again", "<Directory /tmp>\n<Limit GET>\n<Limit GET>\n</Limit>\n</Limit>\n"
     "</Directory>\n", 4, "<Limit> directive specifies methods already excluded"),
    ("limit-except-all", "<Directory /tmp>\n<Limit GET>\n<LimitExcept GET>\n</LimitExcept>\n"
     "</Limit>\n</Directory>\n", 4, "<LimitExcept> directive excludes all methods"),
    ("error-in-body", "<Directory /tmp>\nOptions Sideways\n</Directory>\n", 3,
     "Illegal option Sideways"),
]


@pytest.mark.parametrize("text, line, message", [b[1:] for b in BAD_SECTIONS],
                         ids=[b[0] for b in BAD_SECTIONS])
def test_bad_sections_stop_the_configuration(server_root, text, line, message):
    path = server_root.write_conf(SECURITY + text, "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [f"VQ00526: Syntax error on line {line} of {path}:", message]


def test_good_sections_pass_the_check(server_root):
    server_root.write_conf(SECURITY + """ServerName sections.test
<Directory />
  Options FollowSymLinks
  <Files "*.txt">
    <If "%{QUERY_STRING} == 'a'">
    </If>
    <ElseIf "%{QUERY_STRING} == 'b'">
    </ElseIf>
    <Else>
    </Else>
  </Files>
  <Limit GET POST>
    <LimitExcept GET>
    </LimitExcept>
  </Limit>
  <LimitExcept TRACE PROPFIND2>
  </LimitExcept>
</Directory>
<DirectoryMatch "^/srv/[a-z]+">
</DirectoryMatch>
<Location ~ "^/a">
</Location>
<LocationMatch "^/b">
</LocationMatch>
<FilesMatch "\\.html$">
</FilesMatch>
""", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert (result.returncode, result.stderr) == (0, "Syntax OK\n"), result


def test_include_optional_of_a_missing_directory_reads_nothing(server_root):
    server_root.write_conf(SECURITY + "ServerName sections.test\n"
                           "IncludeOptional /no/such/dir/*.conf\n", "opt.conf")
    result = server_root.velkord("-t", conf="opt.conf")
    assert (result.returncode, result.stderr) == (0, "Syntax OK\n"), result
    path = server_root.write_conf(SECURITY + "ServerName sections.test\n"
                                  "Include /no/such/dir/*.conf\n", "inc.conf")
    result = server_root.velkord("-t", conf="inc.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [
        f"velkord: Syntax error on line 3 of {path}: Could not open config directory "
        "/no/such/dir: No such file or directory"]


# ---- requests ----

def get(server, path):
    """(status, Content-Type or "", body) of one GET on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        conn.endheaders()
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    finally:
        conn.close()


class _Any:
    def __eq__(self, other):
        return True

    def __repr__(self):
        return "ANY"


ANY = _Any()


def check_table(server, table):
    """table: (path, status, Content-Type); ANY matches every type."""
    got = [(path,) + get(server, path)[:2] for path, _, _ in table]
    assert got == [(path, status, ctype) for path, status, ctype in table]


SCOPED_FILES = {name: f"{name}\n" for name in [
    "a/g.txt", "a/x.html", "a/b/f.txt", "a/b/h.txt", "app/i.txt", "app/x.html",
    "application/i.txt", "cond/c.txt", "q.txt", "raw/r.txt"]}


def test_sections_merge_in_order(running_server):
    with public_docroot("vksect", SCOPED_FILES) as d:
        server = running_server(f"""DocumentRoot "{d}"
AcceptPathInfo On
<Directory "{d}/a/b">
  ForceType text/dir-ab
</Directory>
<Directory "{d}/a">
  ForceType text/dir-a
</Directory>
<DirectoryMatch "/a/b/h\\.txt$">
  ForceType text/dir-match
</DirectoryMatch>
<Files "*.html">
  ForceType text/files-html
</Files>
<Location /app>
  ForceType text/loc-app
</Location>
<Location /q.txt/>
  ForceType text/loc-slash
</Location>
<LocationMatch "^/raw//">
  ForceType text/loc-raw
</LocationMatch>
<Location /cond>
  <If "%{{QUERY_STRING}} == 'if'">
    ForceType text/if
  </If>
  <ElseIf "%{{QUERY_STRING}} =~ /elseif/">
    ForceType text/elseif
  </ElseIf>
  <ElseIf "%{{QUERY_STRING}} =~ /if/">
    ForceType text/second-elseif
  </ElseIf>
  <Else>
    ForceType text/else
  </Else>
</Location>
<If "%{{QUERY_STRING}} == 'late'">
  ForceType text/late-if
</If>
""")
        check_table(server, [
            ("/a/g.txt", 200, "text/dir-a"),
            # The deeper section, written first, still applies after /a.
            ("/a/b/f.txt", 200, "text/dir-ab"),
            # Regular expressions come after every plain section.
            ("/a/b/h.txt", 200, "text/dir-match"),
            # Files after directories, locations after files.
            ("/a/x.html", 200, "text/files-html"),
            ("/app/x.html", 200, "text/loc-app"),
            ("/app/i.txt", 200, "text/loc-app"),
            ("/application/i.txt", 200, ""),
            ("//app/i.txt", 200, "text/loc-app"),
            # A section ending in '/' needs more after it.
            ("/q.txt", 200, ""),
            ("/q.txt/more", 200, "text/loc-slash"),
            # A regular expression sees the doubled slash as received.
            ("/raw//r.txt", 200, "text/loc-raw"),
            ("/raw/r.txt", 200, ""),
            ("/cond/c.txt", 200, "text/else"),
            ("/cond/c.txt?if", 200, "text/if"),
            ("/cond/c.txt?elseif", 200, "text/elseif"),
            ("/cond/c.txt?xif", 200, "text/second-elseif"),
            # Ifs come last of all.
            ("/app/i.txt?late", 200, "text/late-if"),
        ])


def ht(type_):
    return f"ForceType {type_}\n"


OVERRIDE_FILES = {
    ".htaccess": ht("text/ht-root"),
    "f.txt": "f\n",
    "lvl1/.htaccess": ht("text/ht-lvl1"),
    "lvl1/f.txt": "f\n",
    "lvl1/lvl2/f.txt": "f\n",
    "closed/.htaccess": ht("text/never"),
    "closed/f.txt": "f\n",
    "second/.ht2": ht("text/second"),
    "second/f.txt": "f\n",
    "both/.htaccess": ht("text/first"),
    "both/.ht2": ht("text/second"),
    "both/f.txt": "f\n",
    "forbidden/.htaccess": "Options +Indexes\n" + ht("text/after-forbidden"),
    "forbidden/f.txt": "f\n",
    "tolerated/.htaccess": "Options +Indexes\n" + ht("text/after-forbidden"),
    "tolerated/f.txt": "f\n",
    "unknown/.htaccess": "NoSuchThing on\n" + ht("text/after-unknown"),
    "unknown/f.txt": "f\n",
    "skipunknown/.htaccess": "NoSuchThing on\n" + ht("text/after-unknown"),
    "skipunknown/f.txt": "f\n",
    "opts/.htaccess": "Options ExecCGI\n",
    "opts/f.txt": "f\n",
    "optsok/.htaccess": "Options Indexes\n" + ht("text/opts-ok"),
    "optsok/f.txt": "f\n",
    "listed/.htaccess": ht("text/listed"),
    "listed/f.txt": "f\n",
    "include/.htaccess": "Include /etc/hostname\n",
    "include/f.txt": "f\n",
    "section/.htaccess": "<Directory />\n</Directory>\n",
    "section/f.txt": "f\n",
    "cond/.htaccess": "<If \"-f '/etc/hostname'\">\n" + ht("text/x") + "</If>\n",
    "cond/f.txt": "f\n",
    "files/.htaccess": "<Files f.txt>\n" + ht("text/ht-files") + "</Files>\n",
    "files/f.txt": "f\n",
    "files/g.txt": "g\n",
    "long/.htaccess": "# " + "x" * 9000 + "\n",
    "long/f.txt": "f\n",
    "unclosed/.htaccess": "<Files f.txt>\n",
    "unclosed/f.txt": "f\n",
    "deep/.htaccess": "<Files f.txt>\n" * 1000 + "</Files>\n" * 1000,
    "deep/f.txt": "f\n",
    "open/.htaccess": "<Files f.txt>\n" * 20000,
    "open/f.txt": "f\n",
    "notafile/f.txt": "f\n",
    "unreadable/f.txt": "f\n",
}


def test_override_files(running_server):
    with public_docroot("vkht", OVERRIDE_FILES) as d:
        (d / "notafile/.htaccess").mkdir()
        (d / "unreadable/.htaccess").write_text(ht("text/unreadable"))
        (d / "unreadable/.htaccess").chmod(0)
        server = running_server(f"""DocumentRoot "{d}"
AccessFileName .htaccess .ht2
<Directory "{d}">
  AllowOverride FileInfo
</Directory>
<Directory "{d}/closed">
  AllowOverride None
</Directory>
<Directory "{d}/tolerated">
  AllowOverride FileInfo Nonfatal=Override
</Directory>
<Directory "{d}/skipunknown">
  AllowOverride FileInfo Nonfatal=Unknown
</Directory>
<Directory "{d}/opts">
  AllowOverride Options=Indexes
</Directory>
<Directory "{d}/optsok">
  AllowOverride FileInfo Options=Indexes
</Directory>
<Directory "{d}/listed">
  AllowOverride None
  AllowOverrideList ForceType
</Directory>
<Directory "{d}/include">
  AllowOverrideList Include
</Directory>
<Directory "{d}/cond">
  AllowOverride All
</Directory>
""")
        check_table(server, [
            ("/f.txt", 200, "text/ht-root"),
            # Every level reads its own file, from the root down.
            ("/lvl1/f.txt", 200, "text/ht-lvl1"),
            ("/lvl1/lvl2/f.txt", 200, "text/ht-lvl1"),
            # Closed here: the file above still applies, this one is not read.
            ("/closed/f.txt", 200, "text/ht-root"),
            # The first name that exists wins.
            ("/second/f.txt", 200, "text/second"),
            ("/both/f.txt", 200, "text/first"),
            ("/forbidden/f.txt", 500, ANY),
            ("/tolerated/f.txt", 200, "text/after-forbidden"),
            ("/unknown/f.txt", 500, ANY),
            ("/skipunknown/f.txt", 200, "text/after-unknown"),
            ("/opts/f.txt", 500, ANY),
            ("/optsok/f.txt", 200, "text/opts-ok"),
            ("/listed/f.txt", 200, "text/listed"),
            ("/include/f.txt", 500, ANY),
            ("/section/f.txt", 500, ANY),
            ("/cond/f.txt", 500, ANY),
            ("/files/f.txt", 200, "text/ht-files"),
            ("/files/g.txt", 200, "text/ht-root"),
            ("/long/f.txt", 500, ANY),
            ("/unclosed/f.txt", 500, ANY),
            ("/deep/f.txt", 500, ANY),
            ("/open/f.txt", 500, ANY),
            ("/notafile/f.txt", 403, ANY),
            ("/unreadable/f.txt", 403, ANY),
            # Nothing of the above touched the rest of the site.
            ("/lvl1/f.txt", 200, "text/ht-lvl1"),
        ])
        log = server.log_text()
        for text in [
            f"{d}/forbidden/.htaccess: Options not allowed here",
            "VQ02295: Options in .htaccess forbidden by AllowOverride",
            f"{d}/unknown/.htaccess: Invalid command 'NoSuchThing', perhaps misspelled",
            "VQ02296: Unknown directive nosuchthing perhaps misspelled",
            f"{d}/opts/.htaccess: Option ExecCGI not allowed here",
            f"{d}/include/.htaccess: Include cannot occur within htaccess files",
            f"{d}/section/.htaccess: <Directory not allowed here",
            f"{d}/cond/.htaccess: Cannot parse condition clause: -f not available in restricted "
            "context",
            f"{d}/long/.htaccess: Error reading {d}/long/.htaccess at line 1: Line too long",
            f"{d}/unclosed/.htaccess: {d}/unclosed/.htaccess:1: <Files> was not closed.",
            f"{d}/deep/.htaccess: <Files> sections nested more than 128 deep",
            f"VQ00529: {d}/notafile/.htaccess pcfg_openfile: unable to check htaccess file, "
            f"ensure it is readable and that '{d}/notafile/' is executable",
            f"VQ00529: {d}/unreadable/.htaccess pcfg_openfile: unable to check htaccess file",
        ]:
            assert text in log, text


def test_symbolic_links_follow_the_options(running_server):
    files = {f"{where}/here.txt": "here\n" for where in ("none", "follow", "owner", "default")}
    files["real.txt"] = "real\n"
    with public_docroot("vkln", files) as d, public_docroot("vkout", {
            "secret.txt": "secret\n", "theirs.txt": "theirs\n"}) as outside:
        os.chown(outside / "theirs.txt", 65534, 65534)
        for where in ("none", "follow", "owner", "default"):
            (d / where / "out.txt").symlink_to(outside / "secret.txt")
            (d / where / "outdir").symlink_to(outside, target_is_directory=True)
            (d / where / "theirs.txt").symlink_to(outside / "theirs.txt")
            (d / where / "null").symlink_to("/dev/null")
        server = running_server(f"""DocumentRoot "{d}"
<Directory "{d}/none">
  Options None
</Directory>
<Directory "{d}/follow">
  Options FollowSymLinks
</Directory>
<Directory "{d}/owner">
  Options SymLinksIfOwnerMatch
</Directory>
""")
        table = [("/none/here.txt", 200, "here\n")]
        for link in ("out.txt", "outdir/secret.txt", "theirs.txt"):
            table.append((f"/none/{link}", 403, None))
        table += [("/follow/out.txt", 200, "secret\n"),
                  ("/follow/outdir/secret.txt", 200, "secret\n"),
                  ("/follow/theirs.txt", 200, "theirs\n"),
                  ("/follow/null", 403, None),
                  # The link and its target have the same owner, or not.
                  ("/owner/out.txt", 200, "secret\n"),
                  ("/owner/theirs.txt", 403, None),
                  # The server defaults follow links.
                  ("/default/out.txt", 200, "secret\n")]
        got = []
        for path, status, body in table:
            s, _, b = get(server, path)
            got.append((path, s, b.decode() if body is not None else None))
        assert got == table
        log = server.log_text()
        assert ("VQ00037: Symbolic link not allowed or link target not accessible: "
                f"{d}/none/out.txt") in log
        assert f"VQ00037: Symbolic link not allowed or link target not accessible: {d}/none/outdir" in log
        assert f"VQ00038: Forbidden: {d}/follow/null doesn't point to a file or directory" in log


def test_sections_of_a_virtual_host(running_server):
    with public_docroot("vkvs", {"main/a.txt": "a\n", "one/a.txt": "a\n"}) as d:
        port = free_port()
        server = running_server(port=port, conf=SECURITY + f"""Listen 127.0.0.1:{port}
ErrorLog logs/error_log
ServerName main.test
DocumentRoot "{d}/main"
<Directory "{d}">
  ForceType text/main-dir
</Directory>
<VirtualHost *:{port}>
  ServerName one.test
  DocumentRoot "{d}/one"
  <Directory "{d}/one">
    ForceType text/one-dir
  </Directory>
  <Location /a.txt>
    AcceptPathInfo On
  </Location>
</VirtualHost>
<VirtualHost *:{port}>
  ServerName two.test
  DocumentRoot "{d}/main"
</VirtualHost>
""")

        def ask(host, path):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            try:
                conn.request("GET", path, headers={"Host": host})
                response = conn.getresponse()
                response.read()
                return response.status, response.getheader("Content-Type", "")
            finally:
                conn.close()

        # The host's own sections follow those of the main server.
        assert ask("one.test", "/a.txt") == (200, "text/one-dir")
        assert ask("one.test", "/a.txt/more") == (200, "text/one-dir")
        assert ask("two.test", "/a.txt") == (200, "text/main-dir")
        assert ask("two.test", "/a.txt/more")[0] == 404


def test_sections_apply_to_internal_redirects(running_server):
    files = {"err/page.txt": "error page\n", "app/a.txt": "a\n", "other/b.txt": "b\n"}
    with public_docroot("vkir", files) as d:
        server = running_server(f"""DocumentRoot "{d}"
ErrorDocument 404 /err/page.txt
<Directory "{d}/err">
  ForceType text/err
</Directory>
<Location /app>
  ForceType text/app
  ErrorDocument 404 /app/a.txt
</Location>
<Directory "{d}/other">
  ForceType text/other
</Directory>
""")
        # The redirected request walks from the caches of the first one,
        # keeping what still matches and merging what does not.
        for path, status, ctype, body in [
                ("/missing", 404, "text/err", b"error page\n"),
                ("/other/missing", 404, "text/err", b"error page\n"),
                ("/app/missing", 404, "text/app", b"a\n"),
                ("/other/b.txt", 200, "text/other", b"b\n")]:
            assert get(server, path) == (status, ctype, body), path
