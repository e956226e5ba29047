#!/bin/sh
# What configuration sections and override files cost a request. One
# velkord build serves a 1 KiB file two directories deep under four
# configurations:
#   plain      no sections, AllowOverride None (the default)
#   sections   50 <Location>, 20 <Directory> and one <If> that all apply
#   override   AllowOverride None, FileInfo at the file's directory only
#   override-all  AllowOverride All with an override file two levels deep
# For each it prints the 1 KiB keep-alive rate (wrk, best of the rounds,
# the configurations alternating so drift hits all alike) with the ratio to
# "plain", and the file-system calls per request counted with strace over
# a fixed number of requests (stat-like and open-like calls). Targets: the
# sections rate at least 0.9x plain; plain looks for no override file.
#
# VK_BUILD_DIR names the build tree (default build/release);
# VK_BENCH_SECONDS the length of each run (default 10), VK_BENCH_ROUNDS the
# rounds (default 3), VK_BENCH_COUNTED the requests strace counts (2000).
set -eu

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${VK_BUILD_DIR:-$repo/build/release}
velkord=$build/bin/velkord
modules=$build/modules
seconds=${VK_BENCH_SECONDS:-10}
rounds=${VK_BENCH_ROUNDS:-3}
counted=${VK_BENCH_COUNTED:-2000}

for tool in wrk strace; do
    if ! command -v $tool >/dev/null 2>&1; then
        "$repo/scripts/install-deps.sh" --bench
        break
    fi
done
if [ ! -x "$velkord" ]; then
    echo "sections: $velkord is not built (make release)" >&2
    exit 1
fi

cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
    server_cpus=$((cpus / 2))
    [ "$server_cpus" -gt 2 ] && server_cpus=2
    pin_server="taskset -c 0-$((server_cpus - 1))"
    pin_client="taskset -c $server_cpus-$((cpus - 1))"
    wrk_threads=2
else
    server_cpus=1
    pin_server=""
    pin_client=""
    wrk_threads=1
fi

work=$(mktemp -d)
chmod 755 "$work"
pids=""
stop_server() {
    kill -TERM "$1" 2>/dev/null || true
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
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
        [ $i -gt 150 ] && return 1
        sleep 0.1
    done
}

docroot=$work/htdocs
mkdir -p "$docroot/d1/d2"
chmod -R 755 "$docroot"
head -c 1024 /dev/urandom > "$docroot/d1/d2/1k.bin"
chmod 644 "$docroot/d1/d2/1k.bin"
printf 'AcceptPathInfo Off\n' > "$docroot/d1/d2/.htaccess"
chmod 644 "$docroot/d1/d2/.htaccess"

# The 71 sections: every one applies to /d1/d2/1k.bin.
sections_conf() {
    i=0
    while [ $i -lt 50 ]; do
        case $((i % 3)) in
        0) printf '<Location /d1>\nAcceptPathInfo Off\n</Location>\n' ;;
        1) printf '<Location /d1/d2>\nAcceptPathInfo Off\n</Location>\n' ;;
        2) printf '<Location />\nAcceptPathInfo Off\n</Location>\n' ;;
        esac
        i=$((i + 1))
    done
    i=0
    while [ $i -lt 20 ]; do
        case $((i % 3)) in
        0) printf '<Directory "%s">\nAcceptPathInfo Off\n</Directory>\n' "$docroot" ;;
        1) printf '<Directory "%s/d1">\nAcceptPathInfo Off\n</Directory>\n' "$docroot" ;;
        2) printf '<Directory "%s/d1/d2">\nAcceptPathInfo Off\n</Directory>\n' "$docroot" ;;
        esac
        i=$((i + 1))
    done
    printf '<If "%%{REQUEST_METHOD} == '"'"'GET'"'"'">\nAcceptPathInfo Off\n</If>\n'
}

start_server() {
    name=$1
    extra=$2
    port=$(free_port)
    root=$work/$name
    mkdir -p "$root/conf" "$root/logs"
    ln -s "$modules" "$root/modules"
    cat > "$root/conf/velkord.conf" <<CONF
LoadModule zir_uziza_module modules/zir_uziza.so
ServerName 127.0.0.1
Listen 127.0.0.1:$port
DocumentRoot "$docroot"
ErrorLog logs/error_log
LogLevel warn
EnableSendfile On
KeepAlive On
MaxKeepAliveRequests 0
StartServers 1
ServerLimit 1
ThreadsPerChild 32
MaxRequestWorkers 32
MinSpareThreads 1
MaxSpareThreads 32
CONF
    printf '%s\n' "$extra" >> "$root/conf/velkord.conf"
    $pin_server "$velkord" -d "$root" -f conf/velkord.conf -D FOREGROUND &
    pid=$!
    pids="$pids $pid"
    if ! wait_port "$port"; then
        echo "sections: velkord ($name) did not start" >&2
        cat "$root/logs/error_log" >&2 || true
        exit 1
    fi
    echo "$name $port $pid" >> "$work/servers"
}

: > "$work/servers"
start_server plain ""
start_server sections "$(sections_conf)"
start_server override "<Directory \"$docroot/d1/d2\">
AllowOverride FileInfo
</Directory>"
start_server override-all "<Directory />
AllowOverride All
</Directory>"

run_wrk() {
    out=$($pin_client wrk -t "$wrk_threads" -c 32 -d "${seconds}s" "http://127.0.0.1:$1/d1/d2/1k.bin")
    if printf '%s\n' "$out" | grep -q -e 'Socket errors' -e 'Non-2xx'; then
        echo "sections: errors on port $1:" >&2
        printf '%s\n' "$out" >&2
        exit 1
    fi
    printf '%s\n' "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}

# Keep-alive requests on one connection while strace counts the child's
# file-system calls.
count_calls() {
    port=$1
    parent=$2
    child=$(pgrep -P "$parent" | head -n 1)
    strace -f -qq -c -e trace=%file -o "$work/strace.$port" -p "$child" &
    tracer=$!
    sleep 1
    python3 - "$port" "$counted" <<'PY'
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for _ in range(n):
    conn.request("GET", "/d1/d2/1k.bin")
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
conn.close()
PY
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    awk -v n="$counted" '$NF ~ /stat|open|access|readlink/ && $4 ~ /^[0-9]+$/ {
        calls[$NF] = $4 } END {
        for (c in calls) printf "%s=%.2f ", c, calls[c] / n }' "$work/strace.$port"
}

while read -r name port pid; do
    run_wrk "$port" > /dev/null # warm-up
done < "$work/servers"
r=1
while [ $r -le "$rounds" ]; do
    while read -r name port pid; do
        echo "$name $(run_wrk "$port")" >> "$work/rates"
    done < "$work/servers"
    r=$((r + 1))
done

printf "%-13s %12s %8s  %s\n" "config" "req/s (best)" "ratio" "file-system calls per request"
plain_rate=$(awk '$1 == "plain" && $2 > m { m = $2 } END { print m }' "$work/rates")
while read -r name port pid; do
    rate=$(awk -v n="$name" '$1 == n && $2 > m { m = $2 } END { print m }' "$work/rates")
    calls=$(count_calls "$port" "$pid")
    printf "%-13s %12.0f %8.3f  %s\n" "$name" "$rate" "$(echo "$rate $plain_rate" | awk '{ print $1 / $2 }')" "${calls:-none}"
done < "$work/servers"
