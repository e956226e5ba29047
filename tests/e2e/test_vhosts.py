"""Virtual hosts: the server for a connection chosen by its local address,
the server for a request by its Host header (names, aliases, patterns) or,
without one, by ServerPath; the table -S prints; and the configuration
errors of <VirtualHost>."""
import os
import socket

import pytest

from conftest import SECURITY_MODULE, free_port, public_docroot

SITES = {f"{name}/whoami.txt": f"{name}\n" for name in ("main", "one", "two", "addr")}


@pytest.fixture
def sites():
    with public_docroot("vkvhost", SITES) as path:
        yield path


def vhost_conf(port, sites):
    return (SECURITY_MODULE + f"Listen 127.0.0.1:{port}\nListen 127.0.0.2:{port}\n"
            f"ServerName main.test\nDocumentRoot {sites}/main\nErrorLog logs/error_log\n"
            f"<VirtualHost *:{port}>\n  ServerName one.test\n"
            "  ServerAlias www.one.test *.wild.test\n"
            f"  DocumentRoot {sites}/one\n</VirtualHost>\n"
            f"<VirtualHost *:{port}>\n  ServerName two.test\n  ServerPath /two\n"
            "  ServerAlias X.Wild.Test Two.Alias.Test\n"
            f"  DocumentRoot {sites}/two\n</VirtualHost>\n"
            f"<VirtualHost 127.0.0.2:{port}>\n  ServerName addr.test\n"
            f"  DocumentRoot {sites}/addr\n</VirtualHost>\n")


def ask(address, port, head):
    with socket.create_connection((address, port), timeout=10) as s:
        s.sendall(head + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    status, _, rest = data.partition(b"\r\n")
    return status.decode(), rest.partition(b"\r\n\r\n")[2]


@pytest.mark.parametrize("address, head, answer", [
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: one.test\r\n", "one"),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: two.test\r\n", "two"),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: Www.One.TEST.\r\n", "one"),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: deep.Sub.WILD.test\r\n", "one"),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: two.test:PORT\r\n", "two"),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: two.ALIAS.test\r\n", "two"),
    # The earlier host's pattern wins over a later host's exact alias.
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: x.wild.test\r\n", "one"),
    # A name no host claims: the first <VirtualHost> of the address.
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.1\r\nHost: unknown.test\r\n", "one"),
    # The host of an absolute target wins over the Host header.
    ("127.0.0.1", b"GET http://two.test/whoami.txt HTTP/1.1\r\nHost: one.test\r\n", "two"),
    # Without Host, the path prefix of ServerPath; the prefix is not in the file name.
    ("127.0.0.1", b"GET /two/whoami.txt HTTP/1.0\r\n", "two"),
    ("127.0.0.1", b"GET /twofold/whoami.txt HTTP/1.0\r\n", None),
    ("127.0.0.1", b"GET /whoami.txt HTTP/1.0\r\n", "one"),
    # An address with a single host: that host whatever the name.
    ("127.0.0.2", b"GET /whoami.txt HTTP/1.1\r\nHost: one.test\r\n", "addr"),
], ids=["name", "second-name", "case-and-dot", "wild-alias", "with-port", "alias-case",
        "pattern-first", "default",
        "absolute-uri", "server-path", "path-boundary", "no-host-default", "by-address"])
def test_the_answering_host(running_server, sites, address, head, answer):
    port = free_port()
    running_server(conf=vhost_conf(port, sites), port=port)
    status, body = ask(address, port, head.replace(b"PORT", str(port).encode()) +
                       b"Connection: close\r\n")
    if answer is None:
        assert status == "HTTP/1.1 404 Not Found"
    else:
        assert (status, body) == ("HTTP/1.1 200 OK", f"{answer}\n".encode())


@pytest.mark.parametrize("host", [
    "", "a..b", "a/b", "a\\b", "a:99999", "[::1", "h\x00x", "ex\xe4mple", "x" * 300 + ":80:80"])
def test_malformed_host_is_refused(running_server, sites, host):
    port = free_port()
    running_server(conf=vhost_conf(port, sites), port=port)
    status, _ = ask("127.0.0.1", port, b"GET /whoami.txt HTTP/1.1\r\nHost: " +
                    host.encode("latin-1") + b"\r\nConnection: close\r\n")
    assert status == "HTTP/1.1 400 Bad Request"


def test_table_of_dash_capital_s(server_root, sites):
    port = free_port()
    text = vhost_conf(port, sites) + "<VirtualHost 127.0.0.3:*>\n  ServerName any.test\n" \
        "</VirtualHost>\n"
    path = server_root.write_conf(text)
    one, two, addr, any_ = [n for n, line in enumerate(text.splitlines(), 1)
                            if line.startswith("<VirtualHost")]
    result = server_root.velkord("-S")
    assert result.returncode == 0, result
    lines = result.stdout_lines
    table = lines[:next(i for i, line in enumerate(lines) if line.startswith("ServerRoot:"))]
    # Specific addresses by hash bucket (127.0.0.3 before 127.0.0.2), then the
    # wildcard ones; names in configuration order, the first the default.
    assert table == [
        "VirtualHost configuration:",
        f"{'127.0.0.3:*':<22} any.test ({path}:{any_})",
        f"{'127.0.0.2:' + str(port):<22} addr.test ({path}:{addr})",
        f"{'*:' + str(port):<22} is a NameVirtualHost",
        f"{'':8} default server one.test ({path}:{one})",
        f"{'':8} port {port} namevhost one.test ({path}:{one})",
        f"{'':16} alias www.one.test",
        f"{'':16} wild alias *.wild.test",
        f"{'':8} port {port} namevhost two.test ({path}:{two})",
        f"{'':16} alias X.Wild.Test",
        f"{'':16} alias Two.Alias.Test",
    ]


@pytest.mark.parametrize("section, message", [
    ("<VirtualHost>\n</VirtualHost>", "<VirtualHost> directive requires additional arguments"),
    ("<VirtualHost 127.0.0.1:80\n</VirtualHost>", "<VirtualHost> directive missing closing '>'"),
    ("<VirtualHost 127.0.0.1:99999>\n</VirtualHost>", "The address or port is invalid"),
    ("<VirtualHost 80>\n</VirtualHost>", "Missing address for VirtualHost"),
    ("<VirtualHost [fe80::1%eth0]:80>\n</VirtualHost>", "Scope ids are not supported"),
    ("<VirtualHost *:80>\n<VirtualHost *:81>\n</VirtualHost>\n</VirtualHost>",
     "<VirtualHost> cannot occur within <VirtualHost> section"),
    ("ServerAlias www.example.test", "ServerAlias only used in <VirtualHost>"),
], ids=["empty", "no-close", "bad-port", "no-address", "scope-id", "nested", "alias-outside"])
def test_bad_virtual_host_sections_stop_the_configuration(server_root, section, message):
    server_root.write_conf(SECURITY_MODULE + "ServerName main.test\n" + section + "\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    assert message in result.stderr, result


def test_unresolvable_address_is_skipped_and_named(server_root):
    server_root.write_conf(SECURITY_MODULE + "ServerName main.test\n"
                           "<VirtualHost no-such-host.invalid:80 127.0.0.1:80>\n"
                           "  ServerName kept.test\n</VirtualHost>\n")
    result = server_root.velkord("-S")
    assert result.returncode == 0, result
    assert "VQ00547: Could not resolve host name no-such-host.invalid -- ignoring!" in result.stderr
    assert any(l.startswith("127.0.0.1:80 ") and "kept.test" in l for l in result.stdout_lines)


def test_each_host_logs_to_its_own_error_log(running_server, sites):
    port = free_port()
    conf = vhost_conf(port, sites).replace(
        "  ServerName one.test\n", "  ServerName one.test\n  ErrorLog logs/one_log\n  LogLevel info\n"
    ).replace("  ServerName two.test\n", "  ServerName two.test\n  ErrorLog logs/one_log\n"
              "  LogLevel info\n")
    server = running_server(conf=conf, port=port)
    for host in ("one.test", "two.test"):
        status, _ = ask("127.0.0.1", port, f"GET /missing-{host} HTTP/1.1\r\nHost: {host}\r\n"
                        "Connection: close\r\n".encode())
        assert status == "HTTP/1.1 404 Not Found"
    logs = server.root.path / "logs"
    shared = (logs / "one_log").read_text()
    assert "missing-one.test" in shared and "missing-two.test" in shared
    assert "missing-" not in (logs / "error_log").read_text()
    # Two hosts naming one file share one open descriptor in the parent.
    fds = f"/proc/{server.pid}/fd"
    opened = [os.readlink(f"{fds}/{fd}") for fd in os.listdir(fds)]
    assert opened.count(str(logs / "one_log")) == 1, opened


@pytest.mark.parametrize("canonical, host, location", [
    ("Off", "Site.Test:8000", "http://site.test:8000/sub/"),
    # No port from the client: the port of ServerName.
    ("Off", "site.test", "http://site.test:81/sub/"),
    ("On", "site.test:8000", "http://main.test:81/sub/"),
])
def test_redirects_name_the_server_as_use_canonical_name_says(running_server, canonical, host,
                                                               location):
    with public_docroot("vkredir", {"sub/index.html": "x\n"}) as root:
        port = free_port()
        running_server(conf=SECURITY_MODULE + f"Listen 127.0.0.1:{port}\n"
                       "LoadModule tav_orin_module modules/tav_orin.so\n"
                       f"ServerName main.test:81\nUseCanonicalName {canonical}\n"
                       f"DocumentRoot {root}\nErrorLog logs/error_log\n", port=port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET /sub?q=1 HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                      .encode())
            head = s.recv(65536).decode().partition("\r\n\r\n")[0].split("\r\n")
    assert head[0] == "HTTP/1.1 301 Moved Permanently"
    assert f"Location: {location}?q=1" in head
