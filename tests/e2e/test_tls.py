"""HTTPS through the real server: listeners marked https, the handshake and
its refusals, plain HTTP on a TLS port, stalled handshakes, close_notify.
Certificates are made at test time with `openssl req`."""
import http.client
import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import SECURITY_MODULE, free_port, port_accepts, public_docroot, wait_until

if not shutil.which("openssl"):
    pytest.skip("the openssl program is not installed", allow_module_level=True)

MODULE = "LoadModule ral_oshen_module modules/ral_oshen.so\n"
ONE_CHILD = "StartServers 1\nMinSpareThreads 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"


def make_cert(directory, name, names, key="ec", days=365):
    """A self-signed certificate for names (the first is the subject) and its
    key, as (cert path, key path)."""
    directory = pathlib.Path(directory)
    cert, keyfile = directory / f"{name}.crt", directory / f"{name}.key"
    key_args = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key == "ec"
                else ["-newkey", "rsa:2048"])
    san = ",".join(f"DNS:{n}" for n in names)
    subprocess.run(["openssl", "req", "-x509", "-nodes", *key_args, "-keyout", str(keyfile),
                    "-out", str(cert), "-days", str(days), "-subj", f"/CN={names[0]}",
                    "-addext", f"subjectAltName={san}"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(keyfile, 0o600)
    return cert, keyfile


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return {"localhost": make_cert(d, "localhost", ["localhost"]),
            "rsa": make_cert(d, "rsa", ["localhost"], key="rsa")}


BIG = os.urandom(1 << 20)


def tls_conf(port, cert, extra="", plain_port=None, docroot="htdocs"):
    return (SECURITY_MODULE + MODULE + f"Listen 127.0.0.1:{port} https\n"
            + (f"Listen 127.0.0.1:{plain_port}\n" if plain_port else "")
            + "ErrorLog logs/error_log\nLogLevel info\nServerName localhost\n"
            f"DocumentRoot {docroot}\nTLSCertificate {cert[0]}\nTLSKey {cert[1]}\n" + extra)


@pytest.fixture(scope="module")
def docroot():
    with public_docroot("vktls", {"index.html": "hello over TLS\n", "big.bin": BIG}) as path:
        yield path


@pytest.fixture
def tls_server(running_server, certs, docroot):
    def start(extra="", cert="localhost", plain_port=None):
        port = free_port()
        return running_server(conf=tls_conf(port, certs[cert], extra, plain_port, docroot),
                              port=port)
    return start


def client_context(minimum=None, maximum=None, ciphers=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    if ciphers:
        ctx.set_ciphers(ciphers)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


def https_get(port, path="/index.html", ctx=None, host="localhost", headers=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                       context=ctx or client_context())
    try:
        conn.connect()
        # The answer may close the socket: what the handshake gave, first.
        version, alpn = conn.sock.version(), conn.sock.selected_alpn_protocol()
        conn.request("GET", path, headers={"Host": host, **(headers or {})})
        response = conn.getresponse()
        return response, response.read(), version, alpn
    finally:
        conn.close()


def raw_exchange(port, data, timeout=30):
    """Send bytes on plain TCP; everything until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("cert", ["localhost", "rsa"])
def test_get_over_each_protocol_and_key_type(tls_server, version, cert):
    server = tls_server(cert=cert)
    ctx = client_context(minimum=version, maximum=version)
    response, body, used, alpn = https_get(server.port, ctx=ctx)
    assert (response.status, body) == (200, b"hello over TLS\n")
    assert used == {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version]
    assert alpn == "http/1.1"
    # A large body arrives whole through the encrypting filter.
    response, body, _, _ = https_get(server.port, "/big.bin", ctx=ctx)
    assert body == BIG


@pytest.mark.parametrize("suite, cert", [
    ("ECDHE-ECDSA-AES128-GCM-SHA256", "localhost"),
    ("ECDHE-RSA-AES128-GCM-SHA256", "rsa"),
])
def test_rsa_and_ecdsa_certificates_side_by_side(tls_server, certs, suite, cert):
    rsa = certs["rsa"]
    server = tls_server(f"TLSCertificate {rsa[0]}\nTLSKey {rsa[1]}\n")
    ctx = client_context(maximum=ssl.TLSVersion.TLSv1_2, ciphers=suite)
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
        with ctx.wrap_socket(raw) as s:
            der = s.getpeercert(binary_form=True)
    assert der == ssl.PEM_cert_to_DER_cert(certs[cert][0].read_text())


def test_keep_alive_and_pipelined_requests_share_one_connection(tls_server):
    server = tls_server()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
        with client_context().wrap_socket(raw) as s:
            # Two requests in one write: the second is decrypted with the
            # first and must be answered without new bytes from the client.
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    assert data.count(b"HTTP/1.1 200 OK") == 2
    assert data.count(b"hello over TLS\n") == 2


def test_close_notify_ends_the_connection(tls_server):
    server = tls_server()
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
        s = client_context().wrap_socket(raw, suppress_ragged_eofs=False)
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            # A cut without close_notify raises SSLEOFError here.
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    assert data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"hello over TLS\n")


@pytest.mark.parametrize("ctx_args", [
    pytest.param({"minimum": ssl.TLSVersion.TLSv1, "maximum": ssl.TLSVersion.TLSv1_1,
                  "ciphers": "DEFAULT:@SECLEVEL=0"}, id="tls1.1"),
    pytest.param({"maximum": ssl.TLSVersion.TLSv1_2, "ciphers": "AES128-GCM-SHA256"},
                 id="no-forward-secrecy"),
])
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_refused_protocols_and_ciphers(tls_server, ctx_args):
    server = tls_server()
    with pytest.raises(ssl.SSLError):
        https_get(server.port, ctx=client_context(**ctx_args))
    # The refusal costs the server nothing: the next client is served.
    assert https_get(server.port)[0].status == 200
    assert "VQ10222" in server.log_text()


def test_configured_protocol_range(tls_server):
    server = tls_server("TLSProtocols TLSv1.3\n")
    ctx12 = client_context(maximum=ssl.TLSVersion.TLSv1_2)
    with pytest.raises(ssl.SSLError):
        https_get(server.port, ctx=ctx12)
    assert https_get(server.port)[2] == "TLSv1.3"


def test_plain_http_on_tls_port_gets_400_and_plain_port_still_works(tls_server):
    plain = free_port()
    server = tls_server(plain_port=plain)
    answer = raw_exchange(server.port, b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = answer.split(b"\r\n\r\n", 1)[0]
    assert head.startswith(b"HTTP/1.1 400 ")
    assert b"Connection: close" in head
    assert b"HTTPS" in answer
    conn = http.client.HTTPConnection("127.0.0.1", plain, timeout=30)
    conn.request("GET", "/index.html")
    assert conn.getresponse().read() == b"hello over TLS\n"
    conn.close()


def test_stalled_handshake_is_timed_out(tls_server):
    server = tls_server("Timeout 2\n")
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        # The start of a handshake record, and then silence.
        s.sendall(b"\x16\x03\x01\x02\x00\x01")
        # Others are served meanwhile.
        assert https_get(server.port)[0].status == 200
        started = time.monotonic()
        assert s.recv(100) == b""
        # Closed by Timeout, long before the client's own 30 s.
        assert time.monotonic() - started < 20


@pytest.mark.parametrize("extra, message", [
    ("TLSProtocols TLSv1.1\n", "is not offered"),
    ("TLSCiphers NOSUCHCIPHER\n", "TLSCiphers"),
    ("TLSGroups nosuchgroup\n", "TLSGroups"),
    ("TLSSessionCache 10\n", "TLSSessionCache takes"),
    ("TLSSessionCache 2G\n", "TLSSessionCache takes"),
    ("TLSTicketKeyRotation 5\n", "TLSTicketKeyRotation takes"),
    ("TLSTicketKeyRotation every 5\n", "TLSTicketKeyRotation takes"),
    ("TLSTicketKeyRotation file /nonexistent/keys\n", "cannot read"),
    ("TLSTicketKeyRotation file /etc/hostname\n", "keys of 80 bytes"),
    ("<VirtualHost *:80>\nTLSSessionCache 64K\n</VirtualHost>\n", "TLSSessionCache"),
])
def test_bad_settings_stop_the_start(server_root, certs, extra, message):
    server_root.write_conf(tls_conf(free_port(), certs["localhost"], extra))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode != 0
    log = server_root.path / "logs" / "error_log"
    text = result.stderr + (log.read_text() if log.exists() else "")
    assert message in text


def test_https_listener_without_certificate_stops_the_start(server_root):
    server_root.write_conf(SECURITY_MODULE + MODULE + f"Listen 127.0.0.1:{free_port()} https\n"
                           "ErrorLog logs/error_log\nServerName localhost\n")
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode != 0
    assert "VQ10221" in result.stderr + (server_root.path / "logs/error_log").read_text()


def test_mismatched_key_stops_the_start(server_root, certs):
    cert, _ = certs["localhost"]
    _, other_key = certs["rsa"]
    server_root.write_conf(tls_conf(free_port(), (cert, other_key)))
    result = server_root.velkord("-D", "FOREGROUND")
    assert result.returncode != 0
    text = result.stderr + (server_root.path / "logs/error_log").read_text()
    assert "VQ10220" in text and str(other_key) in text


# ---- virtual hosts and SNI ----

@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    d = tmp_path_factory.mktemp("sitecerts")
    certs = {name: make_cert(d, name, [name]) for name in ("a.test", "b.test")}
    certs["wild"] = make_cert(d, "wild", ["*.w.test"])
    files = {f"{n}/whoami.txt": f"{n}\n" for n in ("main", "a", "b", "w")}
    with public_docroot("vktlssni", files) as root:
        yield certs, root


def sni_conf(port, certs, root, main_cert):
    return (tls_conf(port, main_cert, docroot=f"{root}/main")
            + f"<VirtualHost *:{port}>\n  ServerName a.test\n  DocumentRoot {root}/a\n"
            f"  TLSCertificate {certs['a.test'][0]}\n  TLSKey {certs['a.test'][1]}\n"
            "</VirtualHost>\n"
            f"<VirtualHost *:{port}>\n  ServerName b.test\n  DocumentRoot {root}/b\n"
            f"  TLSCertificate {certs['b.test'][0]}\n  TLSKey {certs['b.test'][1]}\n"
            "  TLSProtocols TLSv1.3\n</VirtualHost>\n"
            f"<VirtualHost *:{port}>\n  ServerName w.test\n  ServerAlias *.w.test\n"
            f"  DocumentRoot {root}/w\n"
            f"  TLSCertificate {certs['wild'][0]}\n  TLSKey {certs['wild'][1]}\n"
            "</VirtualHost>\n")


@pytest.fixture
def sni_server(running_server, sites, certs):
    site_certs, root = sites
    port = free_port()
    server = running_server(conf=sni_conf(port, site_certs, root, certs["localhost"]), port=port)
    return server, site_certs


def verifying_context(site_certs):
    """Verifies the certificate against the name sent as SNI: the wrong
    host's certificate fails the handshake."""
    ctx = ssl.create_default_context()
    for cert, _ in site_certs.values():
        ctx.load_verify_locations(cafile=str(cert))
    return ctx


def sni_get(port, ctx, sni, host):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname=sni) as s:
            s.sendall(f"GET /whoami.txt HTTP/1.1\r\nHost: {host}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            return data.split(b" ", 2)[1].decode(), data.split(b"\r\n\r\n", 1)[1], s.version()


@pytest.mark.parametrize("sni, host, status, body", [
    ("a.test", "a.test", "200", b"a\n"),
    ("b.test", "b.test", "200", b"b\n"),
    ("b.test", "B.Test:PORT", "200", b"b\n"),
    ("x.w.test", "x.w.test", "200", b"w\n"),
    # The Host must be a name of the certificate SNI chose.
    ("a.test", "b.test", "421", None),
    ("x.w.test", "y.z.w.test", "421", None),
])
def test_sni_chooses_the_hosts_certificate(sni_server, sni, host, status, body):
    server, site_certs = sni_server
    got_status, got_body, _ = sni_get(server.port, verifying_context(site_certs), sni,
                                      host.replace("PORT", str(server.port)))
    assert got_status == status
    if body is not None:
        assert got_body == body
    if status == "421":
        assert "VQ10229" in server.log_text()


def test_sni_host_keeps_its_own_protocols(sni_server):
    server, site_certs = sni_server
    ctx = verifying_context(site_certs)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    assert sni_get(server.port, ctx, "a.test", "a.test")[0] == "200"
    with pytest.raises(ssl.SSLError):
        sni_get(server.port, ctx, "b.test", "b.test")


def test_unknown_sni_gets_the_default_certificate(sni_server):
    server, _ = sni_server
    ctx = client_context()
    status, _, _ = sni_get(server.port, ctx, "nobody.test", "a.test")
    # The default host of the address is the first one: a.test.
    assert status == "200"
    assert sni_get(server.port, ctx, "nobody.test", "nobody.test")[0] == "421"


@pytest.mark.skipif(not shutil.which("curl"), reason="curl is not installed")
def test_curl_with_sni(sni_server):
    server, site_certs = sni_server
    port = server.port
    out = subprocess.run(["curl", "-sS", "--cacert", str(site_certs["b.test"][0]),
                          "--resolve", f"b.test:{port}:127.0.0.1",
                          f"https://b.test:{port}/whoami.txt"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"b\n"


# ---- keys and secrets ----

def start_fails(server_root, conf):
    server_root.write_conf(conf)
    result = server_root.velkord("-D", "FOREGROUND")
    log = server_root.path / "logs" / "error_log"
    return result.returncode, result.stderr + (log.read_text() if log.exists() else "")


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604])
def test_key_readable_by_others_stops_the_start(server_root, certs, tmp_path, mode):
    cert, key = certs["localhost"]
    loose = tmp_path / "loose.key"
    loose.write_bytes(key.read_bytes())
    loose.chmod(mode)
    code, text = start_fails(server_root, tls_conf(free_port(), (cert, loose)))
    assert code != 0
    assert "VQ10230" in text and str(loose) in text


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory, certs):
    """The localhost key under the pass-phrase 'opensesame', and programs
    that print it or a wrong one."""
    d = tmp_path_factory.mktemp("secret")
    cert, key = certs["localhost"]
    enc = d / "enc.key"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-aes256", "-passout",
                    "pass:opensesame", "-out", str(enc)], check=True, timeout=60)
    enc.chmod(0o600)
    programs = {}
    for name, output in [("right", "opensesame"), ("wrong", "letmein"), ("failing", None)]:
        prog = d / f"{name}.sh"
        # The program learns which key is asked for.
        body = (f'[ -n "$1" ] && [ "$2" = "{enc}" ] || exit 3\necho {output}\n' if output
                else "exit 1\n")
        prog.write_text("#!/bin/sh\n" + body)
        prog.chmod(0o700)
        programs[name] = prog
    return cert, enc, programs


def test_passphrase_program_unlocks_the_key_and_is_never_logged(running_server, encrypted,
                                                                docroot):
    cert, enc, programs = encrypted
    port = free_port()
    server = running_server(conf=tls_conf(port, (cert, enc),
                                          f"TLSKeyPassphraseProgram {programs['right']}\n"
                                          "LogLevel debug\n", docroot=docroot), port=port)
    assert https_get(port)[0].status == 200
    server.stop()
    assert "opensesame" not in server.log_text()


@pytest.mark.parametrize("program, message", [
    (None, "VQ10231"),
    ("wrong", "VQ10232"),
    ("failing", "the program failed"),
])
def test_encrypted_key_without_its_passphrase_stops_the_start(server_root, encrypted, program,
                                                              message):
    cert, enc, programs = encrypted
    extra = f"TLSKeyPassphraseProgram {programs[program]}\n" if program else ""
    code, text = start_fails(server_root, tls_conf(free_port(), (cert, enc), extra))
    assert code != 0
    assert message in text and str(enc) in text
    assert "opensesame" not in text and "BEGIN" not in text


def test_passphrase_program_only_at_top_level(server_root, encrypted):
    cert, enc, programs = encrypted
    port = free_port()
    code, text = start_fails(server_root, tls_conf(port, (cert, enc))
                             + f"<VirtualHost *:{port}>\n  ServerName v.test\n"
                             f"  TLSKeyPassphraseProgram {programs['right']}\n</VirtualHost>\n")
    assert code != 0 and "TLSKeyPassphraseProgram" in text


def expired_cert(directory):
    x509 = pytest.importorskip("cryptography.x509")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    import datetime
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=10))
            .not_valid_after(now - datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    cert_path, key_path = directory / "expired.crt", directory / "expired.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    key_path.chmod(0o600)
    return cert_path, key_path


@pytest.mark.parametrize("kind, message, level", [
    ("soon", "VQ10234", "warn"),
    ("expired", "VQ10233", "error"),
])
def test_certificate_expiry_is_reported_at_start(running_server, tmp_path, docroot, kind,
                                                 message, level):
    cert = (make_cert(tmp_path, "soon", ["localhost"], days=5) if kind == "soon"
            else expired_cert(tmp_path))
    port = free_port()
    server = running_server(conf=tls_conf(port, cert, docroot=docroot), port=port)
    lines = [line for line in server.log_text().splitlines() if message in line]
    assert lines and f":{level}]" in lines[0] and str(cert[0]) in lines[0]
    # Still served: the other hosts of the server must not go down with it.
    assert https_get(port)[0].status == 200


def test_certificate_far_from_expiry_is_not_reported(tls_server):
    server = tls_server()
    text = server.log_text()
    assert "VQ10233" not in text and "VQ10234" not in text


# ---- sessions: the shared cache and tickets ----

def fetch_with_session(port, ctx, session=None):
    """One request on a new connection offering session; (reused, session)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, session=session) as s:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            assert data.startswith(b"HTTP/1.1 200 ")
            # TLS 1.3 tickets arrive after the handshake: read first.
            return s.session_reused, s.session


def pinned(version):
    return client_context(minimum=version, maximum=version)


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
@pytest.mark.parametrize("extra", [
    pytest.param("", id="tickets"),
    pytest.param("TLSTicketKeyRotation off\n", id="cache"),
])
def test_resumption_in_a_child_that_did_not_make_the_session(tls_server, version, extra):
    server = tls_server(ONE_CHILD + extra)
    [child] = server.wait_children(1)
    ctx = pinned(version)
    reused, session = fetch_with_session(server.port, ctx)
    assert not reused
    # The child that made the session dies; its successor resumes it.
    os.kill(child, 9)
    wait_until(lambda: (lambda c: c and c != [child])(server.children()),
               what="a new child")
    wait_until(lambda: port_accepts(server.port), what="the new child to accept")
    reused, _ = fetch_with_session(server.port, ctx, session)
    assert reused


def test_no_resumption_without_cache_and_tickets(tls_server):
    server = tls_server("TLSSessionCache none\nTLSTicketKeyRotation off\n")
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = pinned(version)
        _, session = fetch_with_session(server.port, ctx)
        assert not fetch_with_session(server.port, ctx, session)[0]


def test_s_client_reconnect_and_saved_sessions(tls_server, tmp_path):
    server = tls_server()
    target = f"127.0.0.1:{server.port}"
    out = subprocess.run(["openssl", "s_client", "-connect", target, "-tls1_2", "-reconnect"],
                         input=b"", capture_output=True, timeout=60).stdout.decode()
    assert out.count("Reused, TLSv1.2") == 5
    saved = tmp_path / "session.pem"
    request = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    for flag, word in (("-sess_out", "New, TLSv1.3"), ("-sess_in", "Reused, TLSv1.3")):
        out = subprocess.run(["openssl", "s_client", "-connect", target, "-tls1_3", "-ign_eof",
                              flag, str(saved)], input=request, capture_output=True,
                             timeout=60).stdout.decode()
        assert word in out and "hello over TLS" in out


def test_ticket_key_file_lets_servers_resume_each_others_sessions(running_server, certs,
                                                                  docroot, tmp_path):
    shared, other = tmp_path / "shared.keys", tmp_path / "other.keys"
    shared.write_bytes(os.urandom(160))
    other.write_bytes(os.urandom(80))
    servers = {}
    for name, keys in (("a", shared), ("b", shared), ("c", other)):
        port = free_port()
        servers[name] = running_server(
            conf=tls_conf(port, certs["localhost"], "TLSSessionCache none\n"
                          f"TLSTicketKeyRotation file {keys}\nPidFile logs/{name}.pid\n",
                          docroot=docroot), port=port, pid_file=f"logs/{name}.pid")
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        ctx = pinned(version)
        _, session = fetch_with_session(servers["a"].port, ctx)
        assert fetch_with_session(servers["b"].port, ctx, session)[0]
        assert not fetch_with_session(servers["c"].port, ctx, session)[0]


# ---- request facts and client certificates ----

SCRIPTTEST = "LoadModule scripttest_module modules/mod_scripttest.so\nSetHandler vk-script-test\n"
ENV_SCRIPT = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv\n"


def make_ca(directory, name):
    directory = pathlib.Path(directory)
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-keyout", str(key), "-out", str(cert),
                    "-days", "365", "-subj", f"/CN={name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def make_client(directory, name, ca):
    directory = pathlib.Path(directory)
    csr, cert, key = (directory / f"{name}.csr", directory / f"{name}.crt",
                      directory / f"{name}.key")
    subprocess.run(["openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-keyout", str(key), "-out", str(csr),
                    "-subj", f"/CN={name}"], check=True, capture_output=True, timeout=60)
    ext = directory / f"{name}.ext"
    ext.write_text("extendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey",
                    str(ca[1]), "-CAcreateserial", "-out", str(cert), "-days", "30",
                    "-extfile", str(ext)], check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture(scope="module")
def clients(tmp_path_factory):
    d = tmp_path_factory.mktemp("clients")
    ca, rogue_ca = make_ca(d, "trusted-ca"), make_ca(d, "rogue-ca")
    return {"ca": ca, "good": make_client(d, "alice", ca),
            "rogue": make_client(d, "mallory", rogue_ca)}


@pytest.fixture
def script_server(running_server, certs, clients, tmp_path_factory):
    with public_docroot("vktlsenv", {"env.sh": ENV_SCRIPT}) as root:
        os.chmod(root / "env.sh", 0o755)

        def start(extra="", cert=None):
            port = free_port()
            return running_server(conf=tls_conf(port, cert or certs["localhost"],
                                                SCRIPTTEST + extra.replace("PORT", str(port)),
                                                docroot=root), port=port)
        yield start


def get_env(port, client=None, sni="localhost", host="localhost", ctx=None):
    ctx = ctx or client_context()
    if client:
        ctx.load_cert_chain(str(client[0]), str(client[1]))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname=sni) as s:
            s.sendall(f"GET /env.sh HTTP/1.1\r\nHost: {host}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    env = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
    return int(head.split(b" ")[1]), env


def test_request_environment_carries_the_tls_facts(script_server):
    server = script_server()
    status, env = get_env(server.port, ctx=pinned(ssl.TLSVersion.TLSv1_2))
    assert status == 200
    assert env["HTTPS"] == "on" and env["REQUEST_SCHEME"] == "https"
    assert env["TLS_PROTOCOL"] == "TLSv1.2"
    assert env["TLS_CIPHER"].startswith("ECDHE-ECDSA-")
    assert env["TLS_SNI"] == "localhost"
    assert env["TLS_CLIENT_VERIFY"] == "NONE"
    assert env["TLS_SESSION_RESUMED"] == "Initial"
    assert "TLS_CLIENT_S_DN" not in env
    assert get_env(server.port, ctx=pinned(ssl.TLSVersion.TLSv1_3))[1]["TLS_PROTOCOL"] == "TLSv1.3"


@pytest.mark.parametrize("mode, client, status, verify", [
    ("require", "good", 200, "SUCCESS"),
    ("require", None, 403, None),
    ("require", "rogue", 403, None),
    ("optional", None, 200, "NONE"),
    ("optional", "good", 200, "SUCCESS"),
    ("optional", "rogue", 403, None),
    ("none", "rogue", 200, None),
])
def test_client_certificates(script_server, clients, mode, client, status, verify):
    server = script_server(f"TLSClientCertificate {mode}\nTLSClientCA {clients['ca'][0]}\n")
    got, env = get_env(server.port, clients[client] if client else None)
    assert got == status
    if verify:
        assert env["TLS_CLIENT_VERIFY"] == verify
    if verify == "SUCCESS":
        assert env["TLS_CLIENT_S_DN"] == "/CN=alice"
    if status == 403:
        assert "VQ10236" in server.log_text()


def test_client_certificates_per_host(script_server, clients, tmp_path):
    both = make_cert(tmp_path, "both", ["localhost", "open.test"])
    ca = clients["ca"][0]
    # The main server's rule reaches the first host; the second lifts it.
    server = script_server(f"TLSClientCertificate require\nTLSClientCA {ca}\n"
                           "<VirtualHost *:PORT>\n  ServerName localhost\n</VirtualHost>\n"
                           "<VirtualHost *:PORT>\n  ServerName open.test\n"
                           "  TLSClientCertificate none\n</VirtualHost>\n", cert=both)
    assert get_env(server.port)[0] == 403
    assert get_env(server.port, clients["good"])[0] == 200
    status, env = get_env(server.port, sni="open.test", host="open.test")
    assert status == 200 and env["TLS_SNI"] == "open.test"


# Sections of one host, each with its own rule; the host itself asks for
# nothing. Cases: (path, client certificate, status, TLS_CLIENT_VERIFY).
SECTION_CASES = [
    ("/req/env.sh", "good", 200, "SUCCESS"),
    ("/req/env.sh", None, 403, None),
    ("/req/env.sh", "rogue", 403, None),
    ("/opt/env.sh", None, 200, "NONE"),
    ("/opt/env.sh", "good", 200, "SUCCESS"),
    ("/opt/env.sh", "rogue", 403, None),
    ("/open/env.sh", "rogue", 200, None),
    ("/env.sh", None, 200, "NONE"),
]


def test_client_certificates_per_directory_and_location(running_server, certs, clients):
    files = {f"{d}env.sh": ENV_SCRIPT for d in ("", "req/", "opt/", "open/")}
    with public_docroot("vktlsdir", files) as root:
        for name in files:
            os.chmod(root / name, 0o755)
        port = free_port()
        ca = clients["ca"][0]
        sections = (f"<VirtualHost *:{port}>\n  ServerName localhost\n"
                    f"  <Directory {root}/req>\n    TLSClientCertificate require\n"
                    f"    TLSClientCA {ca}\n  </Directory>\n"
                    f"  <Location /opt/>\n    TLSClientCertificate optional\n"
                    f"    TLSClientCA {ca}\n  </Location>\n"
                    f"  <Directory {root}/open>\n    TLSClientCertificate none\n  </Directory>\n"
                    "</VirtualHost>\n")
        server = running_server(conf=tls_conf(port, certs["localhost"], SCRIPTTEST + sections,
                                              docroot=root), port=port)
        for path, client, status, verify in SECTION_CASES:
            ctx = client_context()
            if client:
                ctx.load_cert_chain(*(str(f) for f in clients[client]))
            with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n".encode())
                    data = read_until_closed(tls)
            head, _, body = data.partition(b"\r\n\r\n")
            case = (path, client)
            assert int(head.split(b" ")[1]) == status, case
            env = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
            if verify:
                assert env["TLS_CLIENT_VERIFY"] == verify, case
        assert "VQ10236" in server.log_text()


def test_bad_client_ca_stops_the_start(server_root, certs, tmp_path):
    bogus = tmp_path / "bogus.pem"
    bogus.write_text("not a certificate\n")
    code, text = start_fails(server_root, tls_conf(free_port(), certs["localhost"],
                                                   f"TLSClientCA {bogus}\n"))
    assert code != 0 and "TLSClientCA" in text and str(bogus) in text


# ---- bad input ----

def record(content_type, payload):
    return bytes([content_type, 3, 1]) + len(payload).to_bytes(2, "big") + payload


def client_hello(sni=None):
    """A TLS 1.2 ClientHello, split into records of at most 16 KiB."""
    def ext(kind, data):
        return kind.to_bytes(2, "big") + len(data).to_bytes(2, "big") + data
    suites = bytes([0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c])
    exts = (ext(0x000a, b"\x00\x04\x00\x17\x00\x1d") + ext(0x000b, b"\x01\x00")
            + ext(0x000d, b"\x00\x06\x04\x03\x08\x04\x04\x01"))
    if sni is not None:
        name = sni.encode()
        entry = b"\x00" + len(name).to_bytes(2, "big") + name
        exts += ext(0x0000, len(entry).to_bytes(2, "big") + entry)
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + len(suites).to_bytes(2, "big") + suites
            + b"\x01\x00" + len(exts).to_bytes(2, "big") + exts)
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"".join(record(0x16, hs[i:i + 16384]) for i in range(0, len(hs), 16384))


def answer_to(port, data, half_close=True):
    """Send data, optionally end the sending side; what comes back until the
    server closes, and how long that took."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
    return answer, time.monotonic() - started


@pytest.mark.parametrize("data", [
    pytest.param(b"\x00" + os.urandom(4095), id="garbage"),
    pytest.param(record(0x17, os.urandom(64)), id="data-before-handshake"),
    pytest.param(b"\x16\x03\x01\xff\xff" + os.urandom(200), id="oversized-record"),
    pytest.param(b"\x80\x2e\x01\x00\x02" + os.urandom(40), id="sslv2-hello"),
    pytest.param(client_hello("localhost")[:60], id="truncated-hello"),
    pytest.param(client_hello("a" * 16384), id="16k-sni"),
    pytest.param(client_hello("localhost")[:5] + b"\x01" * 200, id="hello-of-nonsense"),
])
def test_bad_handshakes_end_quickly_and_harm_nobody(tls_server, data):
    server = tls_server(ONE_CHILD + "Timeout 20\nLogLevel debug\n")
    children = server.wait_children(1)
    answer, took = answer_to(server.port, data)
    # Answered by an alert at most, never by data, and ended long before
    # Timeout: the client's end of input (or the error) closes at once.
    assert not answer or answer[0] == 0x15
    assert took < 10
    assert https_get(server.port)[0].status == 200
    assert server.children() == children


def test_a_real_hello_with_16k_sni_is_refused_or_served_by_default(tls_server):
    server = tls_server()
    # Not half-closed: the server must answer the whole hello by itself.
    answer, _ = answer_to(server.port, client_hello("b" * 16384), half_close=False)
    assert answer[:1] in (b"\x15", b"\x16")
    assert https_get(server.port)[0].status == 200


def test_renegotiation_is_refused(tls_server):
    server = tls_server()
    proc = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                             "-tls1_2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out, _ = proc.communicate(b"R\n", timeout=60)
    assert b"RENEGOTIATING" in out and b"no renegotiation" in out
    assert https_get(server.port)[0].status == 200


def stalled_handshake(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(client_hello("localhost")[:60])
    return s


def idle_after_a_request(port):
    s = client_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
    answer = b""
    while not answer.endswith(b"hello over TLS\n"):
        chunk = s.recv(65536)
        assert chunk, answer
        answer += chunk
    return s


def half_a_request_head(port):
    s = client_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: loc")
    return s


def read_until_closed(s):
    answer = b""
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except (ConnectionResetError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
        pass
    return answer


def answered_within(seconds, ask):
    started = time.monotonic()
    ask()
    return time.monotonic() - started < seconds


def accept_backlog(port):
    """Connections the kernel holds for the listener on 127.0.0.1:port that
    the server has not accepted yet."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"no listener on port {port}")


# Each kind is held open by far more connections than the child has
# workers: none of them may hold a worker while it waits. Each ends after
# 20 s: Timeout for a handshake, KeepAliveTimeout, the head's pace.
@pytest.mark.parametrize("opener, count, answer", [
    pytest.param(stalled_handshake, 1000, b"", id="half-open-handshakes"),
    pytest.param(idle_after_a_request, 100, b"", id="kept-alive"),
    pytest.param(half_a_request_head, 100, b"HTTP/1.1 408", id="half-sent-heads"),
])
def test_waiting_tls_connections_hold_no_worker(tls_server, opener, count, answer):
    plain = free_port()
    server = tls_server("StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
                        "AsyncRequestWorkerFactor 500\nTimeout 20\nKeepAliveTimeout 20\n"
                        "RequestPace head 20\n", plain_port=plain)
    children = server.wait_children(1)
    held = []
    started = time.monotonic()
    deadline = started + 120
    try:
        for _ in range(count):
            held.append(opener(server.port))
            assert time.monotonic() < deadline
        # Every one is in the server's hands (a server whose workers they
        # held would leave the rest in the backlog).
        wait_until(lambda: accept_backlog(server.port) == 0, timeout=60,
                   what="the server to accept every connection")

        def tls_get():
            assert https_get(server.port)[0].status == 200

        def plain_get():
            conn = http.client.HTTPConnection("127.0.0.1", plain, timeout=30)
            conn.request("GET", "/index.html")
            assert conn.getresponse().read() == b"hello over TLS\n"
            conn.close()

        # Fresh clients are answered at once, well inside the 20 s a worker
        # held by one waiting connection would be busy with it.
        assert answered_within(5, tls_get)
        assert answered_within(5, plain_get)
        # They were not served by dropping the waiting ones.
        for s in held:
            s.settimeout(0)
            with pytest.raises((BlockingIOError, ssl.SSLWantReadError)):
                s.recv(100)
        # The server ends every one of them by itself, after its time.
        for i, s in enumerate(held):
            s.settimeout(max(1.0, deadline - time.monotonic()))
            assert read_until_closed(s).startswith(answer)
            if i == 0:
                assert time.monotonic() - started > 10
    finally:
        for s in held:
            s.close()
    assert server.children() == children
    assert https_get(server.port)[0].status == 200


# ---- restarts ----

def test_graceful_restarts_under_tls_load_fail_no_request(tls_server):
    import signal
    import threading
    server = tls_server("StartServers 2\nServerLimit 4\nThreadsPerChild 16\n"
                        "MaxRequestWorkers 64\n")
    server.wait_children(2)
    done = threading.Event()
    failures, counts = [], []

    def load():
        ctx = client_context()
        count = 0
        while not done.is_set() and count < 2000:
            try:
                response, body, _, _ = https_get(server.port, ctx=ctx)
                if (response.status, body) != (200, b"hello over TLS\n"):
                    failures.append(response.status)
            except Exception as e:  # every kind of failure counts
                failures.append(repr(e))
            count += 1
        counts.append(count)

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(3):
            before = server.log_text().count("VQ00489")
            server.kill(signal.SIGUSR1)
            wait_until(lambda: server.log_text().count("VQ00489") > before,
                       what="the new generation")
            time.sleep(0.5)
    finally:
        done.set()
        for t in threads:
            t.join(timeout=60)
    assert not failures, failures[:5]
    assert sum(counts) > 40


# ---- reading through the filter ----

XMLBODY = "LoadModule xmlbody_module modules/mod_xmlbody.so\n"


@pytest.mark.parametrize("chunked", [False, True])
def test_request_bodies_arrive_whole(tls_server, chunked):
    server = tls_server(XMLBODY)
    children = 20000
    body = b"<r>" + b"<c>x</c>" * children + b"</r>"
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=30,
                                       context=client_context())
    try:
        if chunked:
            pieces = (body[i:i + 7000] for i in range(0, len(body), 7000))
            conn.request("POST", "/xml", body=pieces, encode_chunked=True,
                         headers={"Host": "localhost", "Content-Type": "text/xml"})
        else:
            conn.request("POST", "/xml", body=body,
                         headers={"Host": "localhost", "Content-Type": "text/xml"})
        response = conn.getresponse()
        assert (response.status, response.read()) == (200, f"root r, {children} children\n"
                                                       .encode())
    finally:
        conn.close()


def test_records_split_across_segments_and_one_byte_records(tls_server):
    """A request sent one byte per TLS record, and those records one byte per
    TCP segment: the line reader waits for whole lines across both."""
    server = tls_server()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def pump_out(one_byte=False):
            data = outgoing.read()
            if one_byte:
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
            else:
                s.sendall(data)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pump_out()
                incoming.write(s.recv(65536))
        pump_out()
        request = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        for i, byte in enumerate(request):
            tls.write(bytes([byte]))
            pump_out(one_byte=i < 40)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            incoming.write(chunk)
            try:
                while data := tls.read(65536):
                    answer += data
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                pass
    assert answer.startswith(b"HTTP/1.1 200 OK") and answer.endswith(b"hello over TLS\n")


@pytest.mark.parametrize("path, body", [("/index.html", b"hello over TLS\n"), ("/big.bin", BIG)],
                         ids=["small", "1MiB"])
def test_answers_leave_in_full_records(tls_server, path, body):
    """An answer is cut into records of 16 KiB of plaintext and one last
    shorter one: a small answer, head and body, is a single record."""
    server = tls_server()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    # TLS 1.2: application data is the only record type after the handshake.
    ctx = client_context(maximum=ssl.TLSVersion.TLSv1_2)
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                s.sendall(outgoing.read())
                incoming.write(s.recv(65536))
        assert incoming.pending == 0
        tls.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        s.sendall(outgoing.read())
        raw, answer = b"", b""
        while not answer.endswith(body):
            chunk = s.recv(65536)
            assert chunk, "the connection closed before the whole answer"
            raw += chunk
            incoming.write(chunk)
            try:
                while data := tls.read(65536):
                    answer += data
            except ssl.SSLWantReadError:
                pass
    lengths, offset = [], 0
    while offset < len(raw):
        assert raw[offset] == 0x17, f"record type {raw[offset]} after the handshake"
        lengths.append(int.from_bytes(raw[offset + 3:offset + 5], "big"))
        offset += 5 + lengths[-1]
    assert offset == len(raw)
    assert len(lengths) == -(-len(answer) // 16384)
    assert len(set(lengths[:-1])) <= 1


# ---- a scan ----

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")


@pytest.mark.skipif(not TESTSSL, reason="testssl.sh is not installed (install-deps.sh --bench)")
def test_security_scan(tls_server, tmp_path):
    import json
    server = tls_server()
    report = tmp_path / "scan.json"
    subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "--jsonfile",
                    str(report), f"127.0.0.1:{server.port}"],
                   capture_output=True, timeout=900)
    findings = {f["id"]: f for f in json.loads(report.read_text())}
    # The test certificate is self-signed and names no revocation service:
    # its trust findings say nothing about the server.
    bad = [f for f in findings.values()
           if f.get("severity") in ("HIGH", "CRITICAL") and not f["id"].startswith("cert_")]
    assert not bad, bad
    for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        assert "not offered" in findings[old]["finding"], findings[old]
    # Forward secrecy on every suite offered: each one's key exchange is
    # (EC)DHE.
    suites = [f["finding"].split() for i, f in findings.items() if i.startswith("cipher_x")]
    assert suites
    assert all(parts[2] in ("ECDH", "DH") for parts in suites), suites


def children_cpu_seconds(server):
    total = 0
    for pid in server.children():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def test_a_record_without_data_leaves_the_connection_waiting(tls_server):
    # A refused renegotiation decrypts to nothing: the connection must go
    # back to waiting for the socket, not be handed round while the same
    # readiness comes back.
    server = tls_server()
    proc = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                             "-tls1_2", "-quiet"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b"R\n")
        proc.stdin.flush()
        time.sleep(1)
        before = children_cpu_seconds(server)
        time.sleep(2)
        # Idle, the children use a few milliseconds; a spin uses the core.
        assert children_cpu_seconds(server) - before < 0.5
        assert https_get(server.port)[0].status == 200
    finally:
        proc.kill()
        proc.wait()
