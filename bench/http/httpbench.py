"""What compare.py and syscalls.py share: the cores, the document root,
the five servers (velkord with its shipped and a tuned configuration,
nginx, lighttpd, h2o) and the process-tree figures taken from /proc.

Every server listens on 127.0.0.1 only, runs pinned to the server cores
with two worker processes or threads, and serves the same files.
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
SCENARIO_DIR = pathlib.Path(__file__).resolve().parent / "scenarios"
CLK_TCK = os.sysconf("SC_CLK_TCK")
WORKERS = 2

# The files every server answers; scenarios name them by path.
FILES = {"1k.bin": 1024, "100k.bin": 100 * 1024, "10m.bin": 10 * 1024 * 1024}

# h2o's Debian package is unpacked here by scripts/install-deps.sh --bench.
H2O = "/opt/vk-bench/h2o/usr/bin/h2o"

# The tuned velkord: sendfile, and two children of 64 threads that keep
# a connection for as many requests as it sends (as the peers are set to).
TUNING = """
EnableSendfile On
StartServers 2
ServerLimit 2
ThreadsPerChild 64
MaxRequestWorkers 128
MinSpareThreads 2
MaxSpareThreads 128
MaxKeepAliveRequests 0
"""


def stop_on_signals():
    """Let SIGTERM unwind like Ctrl-C, so that the servers are stopped."""
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)


def fail(message):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {message}")


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


class Layout:
    """Two server cores and up to four client cores, or what the machine has."""

    def __init__(self):
        allowed = sorted(os.sched_getaffinity(0))
        server = os.environ.get("VK_BENCH_SERVER_CPUS")
        client = os.environ.get("VK_BENCH_CLIENT_CPUS")
        self.note = ""
        if server and client:
            self.server, self.client = cpu_list(server), cpu_list(client)
        elif len(allowed) >= 3:
            self.server, self.client = allowed[:2], allowed[2:6]
        elif len(allowed) == 2:
            self.server, self.client = allowed[:1], allowed[1:]
            self.note = "only 2 cores: the servers share one, the client has the other"
        else:
            self.server = self.client = allowed
            self.note = "one core: servers and client share it, figures mean little"
        self.wrk_threads = min(4, len(self.client))

    def pin_client(self):
        # Everything this process starts (wrk, strace, the client) inherits it.
        os.sched_setaffinity(0, self.client)

    def describe(self):
        text = (f"servers on cores {cpu_text(self.server)} ({WORKERS} worker processes or threads each), "
                f"client on cores {cpu_text(self.client)}")
        return text + (f"; {self.note}" if self.note else "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_docroot(path):
    path.mkdir(parents=True, exist_ok=True)
    for name, size in FILES.items():
        with open(path / name, "wb") as f:
            f.write(os.urandom(size))
        # Some servers send no validators for a file changed this second.
        hour_ago = time.time() - 3600
        os.utime(path / name, (hour_ago, hour_ago))


def make_certificate(work):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1 and its key, made
    for this run only; every TLS server uses the same pair."""
    tls = work / "tls"
    tls.mkdir(mode=0o755, exist_ok=True)
    cert, key = tls / "cert.pem", tls / "key.pem"
    done = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "365",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"openssl req failed:\n{done.stderr}")
    # velkord refuses a key that others may read.
    key.chmod(0o600)
    return cert, key


class Tls:
    """How a server speaks TLS in a scenario: the certificate, one protocol
    version, and whether sessions resume (a session cache and tickets) or
    every handshake is a full one."""

    def __init__(self, cert, key, resume, version="TLSv1.3"):
        self.cert, self.key, self.resume, self.version = cert, key, resume, version


# ---- process trees ----

def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces and parentheses: split after it.
        return f.read().rsplit(")", 1)[1].split()


def tree(root):
    """The pids of root and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(_stat(entry)[1])
            except (OSError, IndexError):
                continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in parents:
            found.append(pid)
            todo.extend(p for p, pp in parents.items() if pp == pid)
    return found


def cpu_seconds(root):
    """utime + stime of every live process of the tree, with what the
    processes it has reaped spent (cutime + cstime)."""
    ticks = 0
    for pid in tree(root):
        try:
            fields = _stat(pid)
        except OSError:
            continue
        # Fields 14-17 of stat, counted after the command name from 3.
        ticks += sum(int(v) for v in fields[11:15])
    return ticks / CLK_TCK


def context_switches(root):
    total = 0
    for pid in tree(root):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                continue
    return total


# ---- the servers ----

class Server:
    """One server process tree; subclasses write the configuration."""

    name = ""
    label = ""

    def __init__(self, work, docroot, layout):
        self.work = work / self.name
        self.docroot = docroot
        self.layout = layout
        self.port = None
        self.proc = None
        self.tls = None  # a Tls while a TLS scenario runs

    def available(self):
        """None, or why this server cannot run here."""
        return None

    def configure(self, snippet):
        raise NotImplementedError

    def log_text(self):
        return ""

    def start(self, snippet=""):
        self.port = free_port()
        argv = self.configure(snippet)
        with open(self.work / "stderr", "wb") as stderr:
            self.proc = subprocess.Popen(["taskset", "-c", cpu_text(self.layout.server)] + argv,
                                         cwd=self.work, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=stderr,
                                         start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                self.proc = None
                fail(f"{self.label} exited at start:\n{self.log_text()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    fail(f"{self.label} does not listen:\n{self.log_text()}")
                time.sleep(0.05)
        # Every worker up: velkord and nginx fork after they listen.
        wanted = self.min_processes()
        while len(tree(self.proc.pid)) < wanted and time.monotonic() < deadline:
            time.sleep(0.05)

    def min_processes(self):
        return 1

    @property
    def pid(self):
        return self.proc.pid

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc is None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        # What is left of the group this server was started in.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=15)
        self.proc = None


class Velkord(Server):
    """velkord from the installed layout that `make run` makes."""

    tuned = False

    def __init__(self, work, docroot, layout):
        super().__init__(work, docroot, layout)
        self.root = work / f"{self.name}-root"

    def configure(self, snippet):
        self.work.mkdir(parents=True, exist_ok=True)
        shipped = (self.root / "conf" / "velkord.conf").read_text()
        lines, listened = [], False
        for line in shipped.splitlines():
            if re.match(r"\s*Listen\s", line):
                if not listened:
                    lines.append(self.listen())
                listened = True
                continue
            lines.append(line)
        if not listened:
            lines.append(self.listen())
        text = "\n".join(lines) + "\n"
        if self.tuned:
            text += TUNING
        if self.tls:
            text += self.tls_conf()
        text += snippet + "\n"
        conf = self.root / "conf" / "bench.conf"
        conf.write_text(text)
        return [str(self.root / "bin" / "velkord"), "-d", str(self.root), "-f", str(conf),
                "-D", "FOREGROUND", "-E", str(self.work / "startup_log")]

    def listen(self):
        return f"Listen 127.0.0.1:{self.port}" + (" https" if self.tls else "")

    def tls_conf(self):
        t = self.tls
        text = (f"LoadModule ral_oshen_module modules/ral_oshen.so\n"
                f"TLSCertificate {t.cert}\nTLSKey {t.key}\nTLSProtocols {t.version}\n")
        if not t.resume:
            text += "TLSSessionCache none\nTLSTicketKeyRotation off\n"
        return text

    def min_processes(self):
        return 2

    def log_text(self):
        text = ""
        for path in (self.work / "stderr", self.work / "startup_log", self.root / "logs" / "error_log"):
            if path.exists():
                text += path.read_text(errors="replace")[-3000:]
        return text


class VelkordShipped(Velkord):
    name = "velkord-shipped"
    label = "velkord, shipped conf"


class VelkordTuned(Velkord):
    name = "velkord-tuned"
    label = "velkord, tuned"
    tuned = True


class Nginx(Server):
    name = "nginx"
    label = "nginx"
    binary = "/usr/sbin/nginx"

    def available(self):
        return None if os.access(self.binary, os.X_OK) else f"{self.binary} is not installed"

    def configure(self, snippet):
        logs = self.work / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        user = "user root;" if os.getuid() == 0 else ""
        temps = "\n".join(f"    {k}_temp_path {logs}/{k};"
                          for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (self.work / "nginx.conf").write_text(f"""{user}
daemon off;
worker_processes {WORKERS};
error_log {logs}/error.log;
pid {logs}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
{temps}
    server {{
        listen 127.0.0.1:{self.port}{" ssl" if self.tls else ""};
        root {self.docroot};
{self.tls_conf()}{snippet}
    }}
}}
""")
        return [self.binary, "-p", str(self.work), "-e", str(logs / "error.log"),
                "-c", str(self.work / "nginx.conf")]

    def tls_conf(self):
        t = self.tls
        if not t:
            return ""
        # A shared cache and tickets, as velkord has them by default, or
        # none; the server's order of ciphers, as velkord has it.
        sessions = ("ssl_session_cache shared:TLS:1m;\n        ssl_session_tickets on;" if t.resume
                    else "ssl_session_cache off;\n        ssl_session_tickets off;")
        return (f"        ssl_certificate {t.cert};\n        ssl_certificate_key {t.key};\n"
                f"        ssl_protocols {t.version};\n        ssl_prefer_server_ciphers on;\n"
                f"        {sessions}\n")

    def min_processes(self):
        return 1 + WORKERS

    def log_text(self):
        path = self.work / "logs" / "error.log"
        return path.read_text(errors="replace")[-3000:] if path.exists() else ""


class Lighttpd(Server):
    name = "lighttpd"
    label = "lighttpd"
    binary = "/usr/sbin/lighttpd"

    def available(self):
        return None if os.access(self.binary, os.X_OK) else f"{self.binary} is not installed"

    def configure(self, snippet):
        self.work.mkdir(parents=True, exist_ok=True)
        # It opens its error log after it gives up root.
        self.work.chmod(0o777)
        user = 'server.username = "nobody"\nserver.groupname = "nogroup"\n' if os.getuid() == 0 else ""
        (self.work / "lighttpd.conf").write_text(f"""{user}server.document-root = "{self.docroot}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.max-worker = {WORKERS}
server.errorlog = "{self.work}/error.log"
server.max-fds = 8192
server.max-connections = 4096
server.max-keep-alive-requests = 65535
# Without a type for the file it sends no ETag and no Last-Modified.
mimetype.assign = (".bin" => "application/octet-stream")
{snippet}
""")
        return [self.binary, "-D", "-f", str(self.work / "lighttpd.conf")]

    def min_processes(self):
        return 1 + WORKERS

    def log_text(self):
        text = ""
        for path in (self.work / "stderr", self.work / "error.log"):
            if path.exists():
                text += path.read_text(errors="replace")[-3000:]
        return text


class H2o(Server):
    name = "h2o"
    label = "h2o"

    def available(self):
        if os.access(H2O, os.X_OK):
            return None
        return (f"{H2O} is missing: scripts/install-deps.sh --bench unpacks Debian's h2o "
                "package there; without it h2o is left out")

    def configure(self, snippet):
        self.work.mkdir(parents=True, exist_ok=True)
        user = "user: nobody\n" if os.getuid() == 0 else ""
        (self.work / "h2o.conf").write_text(f"""{user}num-threads: {WORKERS}
max-connections: 4096
error-log: {self.work}/error.log
listen:
  host: 127.0.0.1
  port: {self.port}
{snippet}
hosts:
  default:
    paths:
      /:
        file.dir: {self.docroot}
""")
        return [H2O, "-c", str(self.work / "h2o.conf")]

    def log_text(self):
        text = ""
        for path in (self.work / "stderr", self.work / "error.log"):
            if path.exists():
                text += path.read_text(errors="replace")[-3000:]
        return text


SERVERS = [VelkordShipped, VelkordTuned, Nginx, Lighttpd, H2o]


def install_velkord(build, root):
    """The server root `make run` makes, from the given build tree."""
    if not (build / "bin" / "velkord").exists():
        fail(f"{build}/bin/velkord is not built (make release)")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(root)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"cmake --install {build} failed:\n{done.stdout}{done.stderr}")


def prepare(work, build):
    """Install velkord under work, once for each of its configurations (each
    with its own logs and pid file), and fill the document root of the
    shipped configuration, which every server serves; returns the document
    root."""
    docroot = None
    for cls in SERVERS:
        if issubclass(cls, Velkord):
            root = work / f"{cls.name}-root"
            install_velkord(build, root)
            root.chmod(0o755)
            if docroot is None:
                docroot = root / "htdocs"
                make_docroot(docroot)
            else:
                shutil.rmtree(root / "htdocs")
                (root / "htdocs").symlink_to(docroot)
    # Started as root, the servers answer as an unprivileged user: let it in.
    for path in (work, docroot):
        path.chmod(0o755)
    return docroot


def make_servers(work, docroot, layout, wanted=None):
    """The servers to run, in the order they take turns; prints why one is left out."""
    names = [cls.name for cls in SERVERS]
    if wanted:
        unknown = set(wanted) - set(names)
        if unknown:
            fail(f"unknown servers {sorted(unknown)}; known: {names}")
    chosen = [cls for cls in SERVERS if not wanted or cls.name in wanted]
    servers = []
    for cls in chosen:
        server = cls(work, docroot, layout)
        why = server.available()
        if why:
            print(f"note: {server.label} left out: {why}", flush=True)
            continue
        servers.append(server)
    return servers


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fetch(port, path, headers=(), tls=False, context=None, session=None):
    """One request on a fresh connection: (status, header names, body
    length); with tls, over TLS, and then also (whether the session was
    resumed, the session to resume next, the version and cipher)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    s = (context or client_context()).wrap_socket(raw, session=session) if tls else raw
    # Asked before the answer: a closed TLS connection no longer tells.
    suite = f"{s.version()} {s.cipher()[0]}" if tls else None
    with s:
        extra = "".join(f"{h}\r\n" for h in headers)
        # A scenario may name the host itself (virtual hosts).
        host = "" if any(h.lower().startswith("host:") for h in headers) else "Host: 127.0.0.1\r\n"
        s.sendall(f"GET {path} HTTP/1.1\r\n{host}{extra}Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
        # TLS 1.3 tickets come after the handshake: read before asking.
        if tls:
            resumed, next_session = s.session_reused, s.session
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/1.") else 0
    names = [line.split(":", 1)[0].lower() for line in lines[1:] if ":" in line] if status else []
    result = (status, names, len(body) if status else 0)
    return result + (resumed, next_session, suite) if tls else result


def resumptions(port, path, tries=4):
    """How many of tries reconnections resumed the session of the one before."""
    context = client_context()
    session, resumed = None, 0
    for i in range(tries + 1):
        reused, session = fetch(port, path, tls=True, context=context, session=session)[3:5]
        resumed += bool(reused) if i else 0
    return resumed


def server_argument():
    wanted = os.environ.get("VK_BENCH_SERVERS", "")
    return [w for w in re.split(r"[\s,]+", wanted) if w]


def check_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        fail(f"missing {', '.join(missing)} (scripts/install-deps.sh --bench)")
