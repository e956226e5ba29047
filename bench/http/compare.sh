#!/bin/sh
# velkord against nginx serving the same generated document root on
# loopback, measured with wrk in four scenarios:
#   1 KiB file, keep-alive       100 KiB file, keep-alive
#   1 KiB file, Connection: close  10 MiB file
# Both servers get the same number of worker processes and, on machines
# with four or more cores, the same cores (taskset); wrk runs on the others.
# Prints one table: requests/s and p99 latency of each server and the ratio
# velkord/nginx per scenario (target: at least 0.8 everywhere), and fails
# when a run had socket errors or answers other than 2xx.
#
# Run by hand or by `make bench`; VK_BUILD_DIR names the build tree
# (default build/release). VK_BENCH_SECONDS sets the length of each run
# (default 10), VK_BENCH_ROUNDS how many rounds to take the best of (1).
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VK_BUILD_DIR:-$repo/build/release}
velkord=$build/bin/velkord
modules=$build/modules
seconds=${VK_BENCH_SECONDS:-10}
rounds=${VK_BENCH_ROUNDS:-1}
nginx=/usr/sbin/nginx

if [ ! -x "$nginx" ] || ! command -v wrk >/dev/null 2>&1; then
    "$repo/scripts/install-deps.sh" --bench
fi
if [ ! -x "$velkord" ]; then
    echo "compare: $velkord is not built (make release)" >&2
    exit 1
fi

# Cores: the servers share the first half (at most four), wrk the rest.
cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
    server_cpus=$((cpus / 2))
    [ "$server_cpus" -gt 4 ] && server_cpus=4
    workers=$server_cpus
    pin_server="taskset -c 0-$((server_cpus - 1))"
    pin_client="taskset -c $server_cpus-$((cpus - 1))"
    wrk_threads=$((cpus - server_cpus))
    [ "$wrk_threads" -gt 4 ] && wrk_threads=4
else
    workers=2
    pin_server=""
    pin_client=""
    wrk_threads=2
fi

work=$(mktemp -d)
# A server started as root serves as an unprivileged user: let it in.
chmod 755 "$work"
pids=""
stop_server() {
    pid=$1
    kill -TERM "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    for pid in $pids; do
        stop_server "$pid"
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
    i=0
    until python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 150 ]; then
            return 1
        fi
        sleep 0.1
    done
}

# The document root both serve.
docroot=$work/htdocs
mkdir -p "$docroot"
head -c 1024 /dev/urandom > "$docroot/1k.bin"
head -c 102400 /dev/urandom > "$docroot/100k.bin"
head -c 10485760 /dev/urandom > "$docroot/10m.bin"

# ---- nginx ----
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes $workers;
error_log $work/nginx/logs/error.log;
pid $work/nginx/logs/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/logs/body;
    proxy_temp_path $work/nginx/logs/proxy;
    fastcgi_temp_path $work/nginx/logs/fastcgi;
    uwsgi_temp_path $work/nginx/logs/uwsgi;
    scgi_temp_path $work/nginx/logs/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $docroot;
    }
}
CONF
$pin_server "$nginx" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
if ! wait_port "$nginx_port"; then
    echo "compare: nginx did not start" >&2
    cat "$work/nginx/logs/error.log" >&2 || true
    exit 1
fi

# ---- velkord ----
velkord_port=$(free_port)
vroot=$work/velkord
mkdir -p "$vroot/conf" "$vroot/logs"
ln -s "$modules" "$vroot/modules"
cat > "$vroot/conf/velkord.conf" <<CONF
LoadModule zir_uziza_module modules/zir_uziza.so
ServerName 127.0.0.1
Listen 127.0.0.1:$velkord_port
DocumentRoot "$docroot"
ErrorLog logs/error_log
LogLevel warn
EnableSendfile On
KeepAlive On
MaxKeepAliveRequests 0
StartServers $workers
ServerLimit $workers
ThreadsPerChild 64
MaxRequestWorkers $((workers * 64))
MinSpareThreads $workers
MaxSpareThreads $((workers * 64))
CONF
$pin_server "$velkord" -d "$vroot" -f conf/velkord.conf -D FOREGROUND &
pids="$pids $!"
if ! wait_port "$velkord_port"; then
    echo "compare: velkord did not start" >&2
    cat "$vroot/logs/error_log" >&2 || true
    exit 1
fi

# ---- the runs ----

# wrk output -> "rate p99_ms"; fails on socket errors or non-2xx answers.
run_wrk() {
    label=$1
    shift
    out=$($pin_client wrk -t "$wrk_threads" --latency -d "${seconds}s" "$@")
    if printf '%s\n' "$out" | grep -q -e 'Socket errors' -e 'Non-2xx'; then
        echo "compare: $label had errors:" >&2
        printf '%s\n' "$out" >&2
        exit 1
    fi
    rate=$(printf '%s\n' "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')
    p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {
        v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
        if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
        printf "%.3f", v }')
    echo "$rate $p99"
}

best() {
    # best of the rounds by rate: "rate p99"
    awk 'BEGIN { r = -1 } { if ($1 > r) { r = $1; p = $2 } } END { print r, p }'
}

table=$work/table
: > "$table"
scenario() {
    name=$1
    path=$2
    shift 2
    # Warm both up, then alternate so that drift hits both alike.
    run_wrk "$name warm-up" "$@" "http://127.0.0.1:$nginx_port$path" >/dev/null
    run_wrk "$name warm-up" "$@" "http://127.0.0.1:$velkord_port$path" >/dev/null
    n_runs=$work/n_runs
    v_runs=$work/v_runs
    : > "$n_runs"
    : > "$v_runs"
    r=1
    while [ $r -le "$rounds" ]; do
        run_wrk "nginx $name" "$@" "http://127.0.0.1:$nginx_port$path" >> "$n_runs"
        run_wrk "velkord $name" "$@" "http://127.0.0.1:$velkord_port$path" >> "$v_runs"
        r=$((r + 1))
    done
    echo "$name $(best < "$v_runs") $(best < "$n_runs")" >> "$table"
}

scenario "1KiB-keepalive" /1k.bin -c 64
scenario "100KiB-keepalive" /100k.bin -c 64
scenario "1KiB-close" /1k.bin -c 64 -H "Connection: close"
scenario "10MiB" /10m.bin -c 16

# The server still answers after the load.
if ! python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$velkord_port/1k.bin', timeout=5).read()"; then
    echo "compare: velkord does not answer after the runs" >&2
    exit 1
fi

printf 'workers: %s per server, %s; wrk: %s threads, %ss per run, best of %s\n' \
    "$workers" "${pin_server:-no pinning}" "$wrk_threads" "$seconds" "$rounds"
awk 'BEGIN {
    printf "%-18s %13s %10s %13s %10s %8s\n", "scenario", "velkord req/s", "p99 ms", "nginx req/s", "p99 ms", "ratio"
    met = 1
}
{
    ratio = ($4 > 0) ? $2 / $4 : 0
    if (ratio < 0.8) met = 0
    printf "%-18s %13.0f %10.3f %13.0f %10.3f %8.3f\n", $1, $2, $3, $4, $5, ratio
}
END { printf "target velkord/nginx >= 0.8 in every scenario: %s\n", met ? "met" : "NOT met" }' "$table"
