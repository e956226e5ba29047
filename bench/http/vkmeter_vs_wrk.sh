#!/bin/sh
# vkmeter against wrk: both single-threaded, both with 64 kept-alive
# connections, against the same nginx on loopback. Prints both request
# rates and their ratio (target: vkmeter at least 0.9 of wrk).
#
# nginx gets several workers so that the server is not what limits the
# rate: with one worker both clients wait on it and the ratio says little
# about the clients themselves.
#
# Run by hand or by `make bench`; VK_BUILD_DIR names the build tree
# (default build/release).
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VK_BUILD_DIR:-$repo/build/release}
meter=$build/bin/vkmeter
workers=${VK_BENCH_NGINX_WORKERS:-4}
rounds=${VK_BENCH_ROUNDS:-3}
requests=200000
nginx=/usr/sbin/nginx

if [ ! -x "$nginx" ] || ! command -v wrk >/dev/null 2>&1; then
    "$repo/scripts/install-deps.sh" --bench
fi
if [ ! -x "$meter" ]; then
    echo "vkmeter_vs_wrk: $meter is not built (make release)" >&2
    exit 1
fi

work=$(mktemp -d)
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        i=0
        while kill -0 "$nginx_pid" 2>/dev/null && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/html" "$work/logs"
# A small static page, the usual shape of a request-rate benchmark.
head -c 612 /dev/zero | tr '\0' 'x' > "$work/html/index.html"
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
cat > "$work/nginx.conf" <<CONF
$user
daemon off;
worker_processes $workers;
error_log $work/logs/error.log;
pid $work/logs/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/logs/body;
    proxy_temp_path $work/logs/proxy;
    fastcgi_temp_path $work/logs/fastcgi;
    uwsgi_temp_path $work/logs/uwsgi;
    scgi_temp_path $work/logs/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/html;
    }
}
CONF
"$nginx" -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" &
nginx_pid=$!

i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$nginx_pid" 2>/dev/null; then
        echo "vkmeter_vs_wrk: nginx did not start" >&2
        cat "$work/logs/error.log" >&2 || true
        exit 1
    fi
    sleep 0.1
done

url=http://127.0.0.1:$port/index.html

run_meter() {
    out=$("$meter" -q -k -c 64 -n $requests "$url")
    failed=$(printf '%s\n' "$out" | sed -n 's/^Failed requests: *//p')
    if [ "$failed" != "0" ]; then
        echo "vkmeter_vs_wrk: vkmeter reported $failed failed requests" >&2
        printf '%s\n' "$out" >&2
        exit 1
    fi
    printf '%s\n' "$out" | sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p'
}

run_wrk() {
    wrk -t1 -c64 -d5s "$url" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}

# Warm both paths up, then alternate so that drift on a shared machine
# hits both sides alike; the best round of each counts.
run_wrk >/dev/null
run_meter >/dev/null
best_meter=0
best_wrk=0
r=1
while [ $r -le "$rounds" ]; do
    w=$(run_wrk)
    m=$(run_meter)
    printf 'round %d: wrk %10.2f req/s   vkmeter %10.2f req/s\n' "$r" "$w" "$m"
    best_wrk=$(awk -v a="$best_wrk" -v b="$w" 'BEGIN { print (b > a) ? b : a }')
    best_meter=$(awk -v a="$best_meter" -v b="$m" 'BEGIN { print (b > a) ? b : a }')
    r=$((r + 1))
done

awk -v m="$best_meter" -v w="$best_wrk" -v n="$workers" -v r="$requests" 'BEGIN {
    printf "nginx workers: %d, 64 connections, keep-alive, one client thread\n", n
    printf "%-28s %10.2f req/s\n", "wrk -t1 -c64 -d5s:", w
    printf "%-28s %10.2f req/s\n", "vkmeter -k -c 64 -n " r ":", m
    ratio = (w > 0) ? m / w : 0
    printf "%-28s %10.3f (target >= 0.900: %s)\n", "ratio vkmeter/wrk:", ratio,
           (ratio >= 0.9) ? "met" : "NOT met"
}'
