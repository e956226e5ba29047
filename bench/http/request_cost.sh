#!/bin/sh
# The cost of one kept-alive request, in counts that stay put on a busy
# machine: instructions (callgrind) and system calls (strace -c) of a
# single-process velkord answering a client that sends one request at a
# time on one connection (by default for a 1 KiB file; VK_MODE=close: each
# request on a connection of its own, with Connection: close).
#
# Instructions: two runs of N and 2N requests; their difference divided by
# N leaves out start-up and shutdown. System calls: the same two runs
# under strace -f -c.
#
# VK_BUILD_DIR names the build tree (default build/release); VK_CONF picks
# the configuration: "shipped" (conf/velkord.conf, or VK_SHIPPED_CONF, with
# its port replaced)
# or "tuned" (sendfile on, keep-alive unlimited). VK_REQUESTS sets N
# (default 2000). VK_PATH asks for another path (the document root holds
# /1k.html and /10m.bin), VK_HEADER adds one request header line and
# VK_STATUS is the status every answer must have (default 200); e.g. a
# range: VK_PATH=/10m.bin VK_HEADER='Range: bytes=1048576-1114111'
# VK_STATUS=206. Needs valgrind and strace.
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VK_BUILD_DIR:-$repo/build/release}
velkord=$build/bin/velkord
n=${VK_REQUESTS:-2000}
conf=${VK_CONF:-shipped}
path=${VK_PATH:-/1k.html}
header=${VK_HEADER:-}
want_status=${VK_STATUS:-200}
mode=${VK_MODE:-keep-alive}
case $mode in
keep-alive | close) ;;
*)
    echo "request_cost: VK_MODE is keep-alive or close" >&2
    exit 1
    ;;
esac

for tool in valgrind strace; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "request_cost: $tool is not installed" >&2
        exit 1
    }
done
[ -x "$velkord" ] || {
    echo "request_cost: $velkord is not built (make release)" >&2
    exit 1
}

work=$(mktemp -d)
chmod 755 "$work"
cleanup() { [ -n "${VK_KEEP_WORK:-}" ] || rm -rf "$work"; }
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/conf" "$work/logs" "$work/htdocs" "$work/out"
# The children may run as another user and write their profiles here.
chmod 777 "$work/out"
ln -s "$build/modules" "$work/modules"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/htdocs/1k.html"
head -c 10485760 /dev/urandom >"$work/htdocs/10m.bin"
# A file changed within the last two seconds is not kept in memory; the
# files of a real site are older.
sleep 3
case $conf in
shipped)
    sed -e "s/^Listen .*/Listen 127.0.0.1:$port/" "${VK_SHIPPED_CONF:-$repo/conf/velkord.conf}" >"$work/conf/velkord.conf"
    ;;
tuned)
    cat >"$work/conf/velkord.conf" <<CONF
LoadModule zir_uziza_module modules/zir_uziza.so
ServerName 127.0.0.1
Listen 127.0.0.1:$port
DocumentRoot htdocs
ErrorLog logs/error_log
LogLevel warn
EnableSendfile On
KeepAlive On
MaxKeepAliveRequests 0
CONF
    ;;
*)
    echo "request_cost: VK_CONF is shipped or tuned" >&2
    exit 1
    ;;
esac

# The client: one connection, one request at a time, each answer read to
# its end (by its Content-Length) before the next request leaves; exits
# non-zero on a short, failed or unexpected answer.
cat >"$work/client.py" <<'PY'
import socket, sys, time
port, count, path, header, status, mode = sys.argv[1:7]
port, count, close = int(port), int(count), mode == "close"

def connect():
    deadline = time.monotonic() + 60
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), 1)
            s.settimeout(30)
            return s
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("request_cost: the server did not start")
            time.sleep(0.05)

def fail(why):
    sys.exit("request_cost: " + why)

extra = header.encode() + b"\r\n" if header else b""
req = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra
req += b"Connection: close\r\n\r\n" if close else b"\r\n"
want = ("HTTP/1.1 %s " % status).encode()
s = connect()
for _ in range(count):
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            fail("connection closed")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    if not head.startswith(want):
        fail("unexpected answer " + head[:40].decode())
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        fail("no Content-Length in " + head.decode(errors="replace"))
    while len(body) < length:
        chunk = s.recv(262144)
        if not chunk:
            fail("connection closed")
        body += chunk
    # MaxKeepAliveRequests ends a connection now and then: open the next.
    if b"\r\nConnection: close" in head:
        # The server's end of the stream, so that its close is counted.
        while s.recv(65536):
            pass
        s.close()
        s = connect()
    elif close:
        fail("no Connection: close in the answer")
s.close()
PY

# Runs the server under $1 (a wrapper command) for $2 requests, then stops
# it through its pid file (the wrapper's own pid may not be the server's).
serve() {
    wrapper=$1
    count=$2
    rm -f "$work/logs/velkord.pid"
    $wrapper "$velkord" -d "$work" -f conf/velkord.conf -X &
    pid=$!
    status=0
    python3 "$work/client.py" "$port" "$count" "$path" "$header" "$want_status" "$mode" || status=1
    kill -TERM "$(cat "$work/logs/velkord.pid")" 2>/dev/null || kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    return $status
}

instructions() {
    count=$1
    # Made here and writable by all: valgrind reopens it after the server
    # has taken its unprivileged identity.
    : >"$work/out/cg.$count.out"
    chmod 666 "$work/out/cg.$count.out"
    serve "valgrind --tool=callgrind --vgdb=no --callgrind-out-file=$work/out/cg.$count.out" \
        "$count" 2>"$work/out/cg.$count.log"
    sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work/out/cg.$count.out"
}

i1=$(instructions "$n")
i2=$(instructions $((n * 2)))
serve "strace -f -c -o $work/out/strace.$n.out" "$n"
serve "strace -f -c -o $work/out/strace.$((n * 2)).out" $((n * 2))

if [ "$mode" = close ]; then
    echo "configuration: $conf, requests for $path${header:+ ($header)}, one at a time, each on a connection of its own"
else
    echo "configuration: $conf, kept-alive requests for $path${header:+ ($header)}, one at a time"
fi
echo "instructions per request: $(((i2 - i1) / n))"
# strace -c columns: % time, seconds, usecs/call, calls, [errors,] name.
python3 - "$n" "$work/out/strace.$n.out" "$work/out/strace.$((n * 2)).out" <<'PY'
import sys
n = int(sys.argv[1])
def calls(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[3].isdigit():
            out[f[-1]] = int(f[3])
    return out
short, long = calls(sys.argv[2]), calls(sys.argv[3])
per = {k: (long.get(k, 0) - short.get(k, 0)) / n for k in long}
print("system calls per request: %.2f" % per.pop("total", 0))
for name, v in sorted(per.items(), key=lambda kv: -kv[1]):
    if v >= 0.01:
        print("  %-16s %6.2f" % (name, v))
PY
if [ -n "${VK_KEEP_PROFILE:-}" ]; then
    cp "$work/out/cg.$n.out" "$VK_KEEP_PROFILE.short"
    cp "$work/out/cg.$((n * 2)).out" "$VK_KEEP_PROFILE"
    echo "callgrind profiles: $VK_KEEP_PROFILE (2N) and $VK_KEEP_PROFILE.short (N)"
fi
