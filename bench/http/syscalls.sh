#!/bin/sh
# Syscalls (strace -f -c), context switches and, where perf can read the
# processor's counters, instructions per request of velkord (shipped and
# tuned configuration), nginx, lighttpd and h2o: a client sends
# VK_BENCH_REQUESTS (2000) requests for a 1 KiB file one at a time with a
# 1 ms pause, on one kept-alive connection and then one connection each.
# Prints a table and the most frequent syscalls of each run.
#
# VK_BUILD_DIR names the build tree (default build/release),
# VK_BENCH_SERVERS comma-separated names to run only some.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v strace >/dev/null 2>&1 || [ ! -x /usr/sbin/nginx ] || [ ! -x /usr/sbin/lighttpd ] ||
    [ ! -x /opt/vk-bench/h2o/usr/bin/h2o ]; then
    "$here/../../scripts/install-deps.sh" --bench
fi
exec python3 "$here/syscalls.py"
