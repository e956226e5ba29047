"""Expressions as a module uses them: parsed once from its directives (a bad
one stops the configuration with file, line and the parser's message) and
evaluated on every request of the real server."""
import http.client
import socket

import pytest

from conftest import public_docroot, server_conf

EXPRTEST = "LoadModule exprtest_module modules/mod_exprtest.so\n"

CONDITIONS = [
    "%{HTTP:X-Test} == 'yes'",
    "%{REQUEST_METHOD} in {'GET', 'HEAD'} && %{REQUEST_URI} =~ m#^/d/(\\w+)\\.txt$#",
    "%{HTTP_USER_AGENT} =~ /alpha/ || %{HTTP_USER_AGENT} =~ /beta/ || -z %{HTTP:X-Test}",
    "%{REMOTE_ADDR} -ipmatch '127.0.0.0/8'",
    # Text that is not a number counts as 0; file() of nothing fails.
    "%{HTTP:X-Count} -lt 5 && file(%{HTTP:X-File}) =~ /text/",
]
STRINGS = ["%{REQUEST_METHOD} on %{tolower:%{HTTP:X-Test}}"]


@pytest.fixture
def docroot():
    with public_docroot("vkexpr", {"d/name.txt": "text\n"}) as path:
        yield path


def directives(conditions=CONDITIONS, strings=STRINGS):
    return "".join(f'ExprCondition "{c}"\n' for c in conditions) + \
        "".join(f'ExprString "{s}"\n' for s in strings)


def get(server, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        return [r.getheader(f"X-Expr-{i}") for i in range(1, len(CONDITIONS) + len(STRINGS) + 1)]
    finally:
        conn.close()


@pytest.mark.parametrize("path, headers, expected", [
    ("/d/name.txt", {"X-Test": "yes", "User-Agent": "beta 2", "X-Count": "3", "X-File": "FILE"},
     ["true", "true", "true", "true", "true", "GET on yes"]),
    ("/d/name.txt", {"X-Test": "No", "User-Agent": "gamma", "X-Count": "7"},
     ["false", "true", "false", "true", "false", "GET on no"]),
    # A failing evaluation counts as false for the caller, which sees the error.
    ("/d/name.txt", {"User-Agent": "gamma", "X-Count": "many"},
     ["false", "true", "true", "true", "error", "GET on "]),
], ids=["all-true", "mixed", "runtime-error"])
def test_conditions_on_real_requests(running_server, docroot, path, headers, expected):
    server = running_server(EXPRTEST + f'DocumentRoot "{docroot}"\n' + directives())
    headers = {k: v.replace("FILE", str(docroot / "d" / "name.txt")) for k, v in headers.items()}
    assert get(server, path, headers) == expected
    if "error" in expected:
        # Logged once, by the evaluation, with where the expression stands.
        conf = server.root.path / "conf" / "velkord.conf"
        failures = [line for line in server.log_text().splitlines()
                    if "failed: Cannot open file" in line]
        assert len(failures) == 1, server.log_text()
        assert f"Evaluation of expression from {conf}:11 failed" in failures[0]


def test_a_long_list_of_alternatives_is_no_recursion(running_server, docroot):
    alternatives = " || ".join(f"%{{HTTP_USER_AGENT}} =~ /agent{i}$/" for i in range(30))
    server = running_server(EXPRTEST + f'DocumentRoot "{docroot}"\n' +
                            directives([alternatives], []))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/d/name.txt", headers={"User-Agent": "agent29"})
    r = conn.getresponse()
    r.read()
    conn.close()
    assert r.getheader("X-Expr-1") == "true"
    assert "Recursion limit" not in server.log_text()


@pytest.mark.parametrize("condition, message", [
    ("%{HTTP:X} ==", "syntax error"),
    ("%{NO_SUCH_VARIABLE} == 'a'", "Variable 'NO_SUCH_VARIABLE' does not exist"),
    ("%{HTTP:X} =~ /(unclosed/", "Failed to compile regular expression"),
    ("(" * 200 + "true" + ")" * 200, "nested too deeply"),
], ids=["syntax", "unknown-variable", "bad-regex", "deep-nesting"])
def test_bad_expression_stops_the_configuration(server_root, condition, message):
    server_root.write_conf(server_conf(8, EXPRTEST + f'ExprCondition "{condition}"\n'))
    result = server_root.velkord("-t")
    assert result.returncode == 1, result
    conf = server_root.path / "conf" / "velkord.conf"
    assert f"Syntax error on line 6 of {conf}:" in result.stderr, result
    assert "Cannot parse expression" in result.stderr and message in result.stderr, result


@pytest.mark.parametrize("canonical, request_head, expected", [
    ("Off", b"GET /d/name.txt HTTP/1.1\r\nHost: Site.Test:8000\r\n", "site.test:8000"),
    ("Off", b"GET /d/name.txt HTTP/1.0\r\n", "www.example.test:81"),
    ("On", b"GET /d/name.txt HTTP/1.1\r\nHost: site.test:8000\r\n", "www.example.test:81"),
], ids=["host-header", "no-host", "canonical"])
def test_server_name_and_port_follow_use_canonical_name(running_server, docroot, canonical,
                                                        request_head, expected):
    server = running_server(EXPRTEST + f'DocumentRoot "{docroot}"\n'
                            f"ServerName www.example.test:81\nUseCanonicalName {canonical}\n"
                            'ExprString "%{SERVER_NAME}:%{SERVER_PORT}"\n')
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(request_head + b"Connection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert f"X-Expr-1: {expected}\r\n".encode() in data, data


def test_subrequest_operators(running_server, docroot):
    # -F looks a file up beside the request's own, -U a URI; both through
    # the phases, as the server would answer them.
    conditions = ["-F 'name.txt'", "-F 'nope.txt'", "-U '/d/name.txt'", "-A '/d/%2Fx'"]
    server = running_server(EXPRTEST + f'DocumentRoot "{docroot}"\n' +
                            directives(conditions, []))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/d/name.txt")
    r = conn.getresponse()
    r.read()
    conn.close()
    assert [r.getheader(f"X-Expr-{i}") for i in range(1, 5)] == ["true", "false", "true", "false"]
