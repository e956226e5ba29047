#!/bin/sh
# Idle kept-alive connections cost no thread: one child with the default
# ThreadsPerChild (25) holds 10,000 of them through the line protocol of
# mod_lineproto while a second client still gets its answers. Prints the
# connections held, the child's threads, the memory (resident set) each
# idle connection adds to the child, and the answers of the second client
# with their median and slowest round trip.
#
# Then as many idle kept-alive HTTP connections (each has had one answer)
# against velkord with the shipped configuration (and KeepAliveTimeout
# 600, so that they stay for the whole run) and, when it is
# installed, nginx on the same run: the connections held, whether each
# still answers, and the memory (resident set of all the server's
# processes) each costs.
#
# Run by hand or by `make bench`; VK_BUILD_DIR names the build tree
# (default build/release), VK_BENCH_IDLE_CONNECTIONS the number of idle
# connections (default 10000). The file-descriptor limit is raised as far
# as needed; the whole run is bounded to a few minutes.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VK_BUILD_DIR:-$repo/build/release}
connections=${VK_BENCH_IDLE_CONNECTIONS:-10000}
velkord=$build/bin/velkord
for needed in "$velkord" "$build/modules/mod_lineproto.so" "$build/modules/zir_uziza.so"; do
    if [ ! -e "$needed" ]; then
        echo "idle_connections: $needed is not built (make release)" >&2
        exit 1
    fi
done

# The child and this client each hold one descriptor per connection.
wanted=$((connections + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$wanted" ]; then
    if ! ulimit -n "$wanted" 2>/dev/null; then
        echo "idle_connections: cannot raise the descriptor limit to $wanted (hard limit $(ulimit -Hn))" >&2
        exit 1
    fi
fi

work=$(mktemp -d)
server_pid=""
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        i=0
        while kill -0 "$server_pid" 2>/dev/null && [ $i -lt 150 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -KILL "$server_pid" 2>/dev/null || true
    fi
    server_pid=""
}
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/conf" "$work/logs" "$work/htdocs"
# One child, every connection accepted: 25 + 25 idle workers x 500.
cat > "$work/conf/velkord.conf" <<EOF
LoadModule zir_uziza_module $build/modules/zir_uziza.so
LoadModule lineproto_module $build/modules/mod_lineproto.so
Listen 127.0.0.1:$port
ListenBacklog 4096
ErrorLog logs/error_log
LogLevel warn
StartServers 1
MinSpareThreads 1
MaxRequestWorkers 25
AsyncRequestWorkerFactor 500
KeepAliveTimeout 600
EOF

"$velkord" -d "$work" -f conf/velkord.conf -D FOREGROUND &
server_pid=$!

timeout 300 python3 - "$port" "$server_pid" "$connections" <<'EOF'
import os
import socket
import statistics
import sys
import time

port, server_pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
deadline = time.monotonic() + 240


def fail(message):
    sys.exit(f"idle_connections: {message}")


def until(condition, what, limit=30):
    end = min(deadline, time.monotonic() + limit)
    while not condition():
        if time.monotonic() > end:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def children():
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server_pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    fail(f"no {key} for {pid}")


def answer(s, line):
    s.sendall(line)
    got = b""
    while len(got) < len(line):
        chunk = s.recv(len(line) - len(got))
        if not chunk:
            fail("a connection ended before its answer")
        got += chunk
    if got != line:
        fail(f"wrong answer {got!r}")


def accepts():
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


until(accepts, "the server to listen")
until(lambda: len(children()) == 1, "one child")
(child,) = children()
until(lambda: status(child, "Threads") >= 27, "the child's threads")
time.sleep(0.5)
rss_before = status(child, "VmRSS")

held = []
batch = 250
while len(held) < count:
    if time.monotonic() > deadline:
        fail(f"only {len(held)} connections after the time limit")
    group = []
    for _ in range(min(batch, count - len(held))):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"hello\n")
        group.append(s)
    for s in group:
        got = b""
        while len(got) < 6:
            chunk = s.recv(6 - len(got))
            if not chunk:
                fail(f"connection {len(held)} ended before its answer")
            got += chunk
        held.append(s)
time.sleep(1)
rss_after = status(child, "VmRSS")
threads = status(child, "Threads")

# A second client: fresh connections, one line each, while all are held.
times = []
for i in range(200):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        answer(s, b"second %d\n" % i)
    times.append(time.monotonic() - started)
# The held connections were only waiting: a few of them speak again.
for s in held[:: max(1, count // 100)]:
    answer(s, b"still there\n")
if len(children()) != 1 or children()[0] != child:
    fail("the child changed during the run")

print(f"idle connections held:         {len(held)}")
print(f"threads of the child:          {threads} (25 workers)")
print(f"child resident set:            {rss_before} KiB before, {rss_after} KiB after")
print(f"memory per idle connection:    {(rss_after - rss_before) / len(held):.1f} KiB")
print(f"second client answers:         {len(times)} of 200, "
      f"median {statistics.median(times) * 1000:.2f} ms, slowest {max(times) * 1000:.2f} ms")
for s in held:
    s.close()
EOF
stop_server

# ---- kept-alive HTTP connections: velkord (shipped configuration), nginx ----
# The children run unprivileged: they must reach the file.
chmod 755 "$work" "$work/htdocs"
printf 'small file\n' > "$work/htdocs/small.txt"
chmod 644 "$work/htdocs/small.txt"
cat > "$work/hold_http.py" <<'PYEOF'
import os
import socket
import sys
import time

name, port, server_pid, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
deadline = time.monotonic() + 150
REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: bench\r\n\r\n"


def family():
    pids = [server_pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server_pid and fields[0] != "Z":
                pids.append(int(entry))
    return pids


def rss():
    total = 0
    for pid in family():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def answer(s):
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"small file\n"):
        chunk = s.recv(4096)
        if not chunk:
            return False
        got += chunk
    return got.startswith(b"HTTP/1.1 200")


for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
time.sleep(2)
before = rss()
held = []
refused = None
while len(held) < count and refused is None and time.monotonic() < deadline:
    group = []
    for _ in range(min(250, count - len(held))):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=3)
            s.sendall(REQUEST)
        except OSError:
            refused = len(held) + len(group)
            break
        group.append(s)
    for s in group:
        try:
            ok = refused is None and answer(s)
        except OSError:
            ok = False
        if not ok:
            if refused is None or refused > len(held):
                refused = len(held)
            s.close()
            continue
        held.append(s)
time.sleep(1)
after = rss()
fresh = 0
for _ in range(20):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(REQUEST)
            fresh += answer(s)
    except OSError:
        pass
again = 0
for s in held:
    try:
        s.sendall(REQUEST)
        again += answer(s)
    except OSError:
        pass
print(f"{name}: idle kept-alive connections held {len(held)} of {count}"
      + (f" (no answer from connection {refused} on)" if refused is not None else "")
      + f"; answering again {again}; fresh connections answered {fresh} of 20")
if held:
    print(f"{name}: resident set of all processes {before} KiB before, {after} KiB after: "
          f"{(after - before) / len(held):.2f} KiB per idle connection")
for s in held:
    s.close()
PYEOF

http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/shipped/conf" "$work/shipped/logs"
ln -s "$build/modules" "$work/shipped/modules"
sed -e "s|^Listen .*|Listen 127.0.0.1:$http_port|" -e "s|^DocumentRoot .*|DocumentRoot $work/htdocs|" \
    "$repo/conf/velkord.conf" > "$work/shipped/conf/velkord.conf"
# Kept alive for the whole run, as nginx is below.
echo "KeepAliveTimeout 600" >> "$work/shipped/conf/velkord.conf"
"$velkord" -d "$work/shipped" -f conf/velkord.conf -D FOREGROUND &
server_pid=$!
timeout 200 python3 "$work/hold_http.py" "velkord (shipped configuration)" "$http_port" "$server_pid" "$connections" || true
stop_server

nginx=/usr/sbin/nginx
if [ -x "$nginx" ]; then
    mkdir -p "$work/nginx/logs"
    user=""
    [ "$(id -u)" -eq 0 ] && user="user root;"
    cat > "$work/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes 2;
worker_rlimit_nofile $wanted;
error_log $work/nginx/logs/error.log;
pid $work/nginx/logs/nginx.pid;
events { worker_connections $wanted; }
http {
    access_log off;
    keepalive_timeout 600;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/logs/body;
    proxy_temp_path $work/nginx/logs/proxy;
    fastcgi_temp_path $work/nginx/logs/fastcgi;
    uwsgi_temp_path $work/nginx/logs/uwsgi;
    scgi_temp_path $work/nginx/logs/scgi;
    server {
        listen 127.0.0.1:$http_port;
        root $work/htdocs;
    }
}
CONF
    "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
    server_pid=$!
    timeout 200 python3 "$work/hold_http.py" "nginx (2 workers)" "$http_port" "$server_pid" "$connections" || true
    stop_server
else
    echo "nginx: not installed, no comparison"
fi
