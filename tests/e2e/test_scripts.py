"""Real programs run through the server's CGI environment and script
header reader (by a test module): what a script sees, what its headers do
to the answer, and every way a script can fail without hanging a worker or
spoiling the next request on the connection."""
import http.client
import os
import socket

import pytest

from conftest import public_docroot

SCRIPTTEST = "LoadModule scripttest_module modules/mod_scripttest.so\nSetHandler vk-script-test\n"

SCRIPTS = {
    "env.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv\n",
    "headers.sh": "#!/bin/sh\nprintf 'Status: 201 Made\\nX-One: 1\\nX-One: 2\\n"
                  "Set-Cookie: a=1\\nSet-Cookie: b=2\\nContent-Type: text/plain\\n\\nbody\\n'\n",
    "etag.sh": "#!/bin/sh\nprintf 'ETag: \"v1\"\\nContent-Type: text/plain\\n\\nfresh\\n'\n",
    "odd-status.sh": "#!/bin/sh\nprintf 'Status: 999 Odd\\n\\n'\n",
    "nothing.sh": "#!/bin/sh\nexit 0\n",
    "no-colon.sh": "#!/bin/sh\nprintf 'not a header\\n\\nbody\\n'\n",
    "half.sh": "#!/bin/sh\nprintf 'X-A: 1\\n'\n",
    "nul.sh": "#!/bin/sh\nprintf 'X-A: b\\000c\\n\\n'\n",
    "long.sh": "#!/bin/sh\nprintf 'X-Long: '\nhead -c 102400 /dev/zero | tr '\\0' a\n"
               "printf '\\n\\nbody\\n'\n",
    "hang.sh": "#!/bin/sh\nprintf 'X-A: 1\\n'\nexec sleep 30\n",
}


@pytest.fixture
def scripts():
    with public_docroot("vkscript", SCRIPTS) as path:
        for name in SCRIPTS:
            os.chmod(path / name, 0o755)
        yield path


@pytest.fixture
def server(running_server, scripts):
    return running_server(SCRIPTTEST + f'DocumentRoot "{scripts}"\nTimeout 2\n')


def exchange(port, *requests):
    """Send the requests on one connection; the raw answer bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"".join(requests))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def get(path, headers=b"", close=True):
    return (f"GET {path} HTTP/1.1\r\nHost: site.test\r\n".encode() + headers +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


def test_the_environment_a_script_sees(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20)
    conn.request("GET", "/env.sh/extra/path?q=a%20b", headers={
        "Host": f"site.test:{server.port}", "X-Custom-Header": "yes",
        "Authorization": "Basic c2VjcmV0", "Proxy": "http://attacker.test:3128", "X.Dotted": "no"})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    assert response.status == 200, body
    env = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
    assert env["HTTP_X_CUSTOM_HEADER"] == "yes"
    assert env["SCRIPT_NAME"] == "/env.sh" and env["PATH_INFO"] == "/extra/path"
    # The path info looked up as a URI of its own.
    assert env["PATH_TRANSLATED"] == f"{env['DOCUMENT_ROOT']}/extra/path"
    assert env["QUERY_STRING"] == "q=a%20b"
    assert env["REQUEST_URI"] == "/env.sh/extra/path?q=a%20b"
    assert env["REQUEST_METHOD"] == "GET" and env["GATEWAY_INTERFACE"] == "CGI/1.1"
    assert env["SERVER_NAME"] == "site.test" and env["SERVER_PORT"] == str(server.port)
    assert env["REMOTE_ADDR"] == "127.0.0.1" and env["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert env["SCRIPT_FILENAME"].endswith("/env.sh")
    for hidden in ("HTTP_AUTHORIZATION", "HTTP_PROXY", "HTTP_X_DOTTED"):
        assert hidden not in env
    assert b"c2VjcmV0" not in body


def test_script_headers_shape_the_answer(server):
    answer = exchange(server.port, get("/headers.sh"))
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 201 Made"
    assert "X-One: 1, 2" in lines
    assert [line for line in lines if line.startswith("Set-Cookie")] == \
        ["Set-Cookie: a=1", "Set-Cookie: b=2"]
    # Sent with a length or chunked, as the script's output arrives.
    assert body in (b"body\n", b"5\r\nbody\n\r\n0\r\n\r\n")
    # Validators of a GET without Status: the server answers 304 itself.
    answer = exchange(server.port, get("/etag.sh", b'If-None-Match: "v1"\r\n'))
    assert answer.startswith(b"HTTP/1.1 304 "), answer
    assert b"fresh" not in answer


@pytest.mark.parametrize("script, status, message", [
    ("nothing.sh", 500, "End of script output before headers: nothing.sh"),
    ("half.sh", 500, "Premature end of script headers: half.sh"),
    ("no-colon.sh", 500, "malformed header from script 'no-colon.sh': Bad header: not a header"),
    ("nul.sh", 500, "malformed header from script 'nul.sh'"),
    ("long.sh", 500, "malformed header from script 'long.sh': Bad header: X-Long: aaaa"),
    ("hang.sh", 504, "Script timed out before returning headers: hang.sh"),
])
def test_failing_scripts_answer_and_the_connection_goes_on(server, script, status, message):
    # The failing script first, then a good one on the same connection: a
    # 500 ends the connection, a 504 keeps it; the next request is whole.
    answer = exchange(server.port, get(f"/{script}", close=False), get("/headers.sh"))
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    if status == 500:
        assert b"\r\nConnection: close\r\n" in answer.partition(b"\r\n\r\n")[0]
        answer = exchange(server.port, get("/headers.sh"))
    assert answer.count(b"HTTP/1.1 201 Made") == 1 and b"body\n" in answer, answer[-400:]
    log = (server.root.path / "logs" / "error_log").read_text(errors="replace")
    assert message in log


def test_odd_status_is_kept_and_logged(server):
    answer = exchange(server.port, get("/odd-status.sh"))
    assert answer.startswith(b"HTTP/1.1 999 Odd"), answer
    log = (server.root.path / "logs" / "error_log").read_text(errors="replace")
    assert "Invalid status line from script 'odd-status.sh': 999 Odd" in log
