#!/bin/sh
# velkord, with its shipped and with a tuned configuration, against nginx,
# lighttpd and h2o under wrk (TLS scenarios: against nginx under h2load,
# with one certificate made for the run): every server pinned to the same two cores
# with two worker processes or threads, wrk on four others, the scenarios
# of bench/http/scenarios/ in interleaved rounds. Prints per scenario the
# median requests/s, p99 latency, socket errors and CPU time per request
# of each server and velkord's ratio to the best peer, then the same as
# Markdown tables. docs/benchmarks.md describes the settings.
#
# VK_BUILD_DIR names the build tree (default build/release),
# VK_BENCH_SECONDS the length of a run (10), VK_BENCH_ROUNDS the rounds (3),
# VK_BENCH_WARMUP the warm-up of each server (2 s), VK_BENCH_SCENARIOS and
# VK_BENCH_SERVERS comma-separated names to run only some.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v wrk >/dev/null 2>&1 || ! command -v h2load >/dev/null 2>&1 || [ ! -x /usr/sbin/nginx ] || [ ! -x /usr/sbin/lighttpd ] ||
    [ ! -x /opt/vk-bench/h2o/usr/bin/h2o ]; then
    "$here/../../scripts/install-deps.sh" --bench
fi
exec python3 "$here/compare.py"
