"""The benchmark scripts of bench/http/ read their tools' output right: a
one-second run of each against the tuned velkord must give figures, not
zeros or a parse failure. Not a measurement: the build is sanitized.
"""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO

BENCH = REPO / "bench" / "http"


def run_script(name, **settings):
    env = dict(os.environ, VK_BUILD_DIR=str(BUILD_DIR), VK_BENCH_SERVERS="velkord-tuned", **settings)
    # The Python part directly: the shell wrapper may install peers.
    done = subprocess.run([sys.executable, str(BENCH / name)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_compare_reports_rate_latency_errors_and_cpu_per_request():
    out = run_script("compare.py", VK_BENCH_SCENARIOS="1k-keepalive", VK_BENCH_SECONDS="1",
                     VK_BENCH_ROUNDS="1", VK_BENCH_WARMUP="0")
    row = re.search(r"^  velkord, tuned +(\d+) +([0-9.]+) +(\d+) +([0-9.]+)$", out, re.M)
    assert row, out
    rate, p99, errors, cpu_us = float(row[1]), float(row[2]), int(row[3]), float(row[4])
    assert rate > 0 and p99 > 0 and errors == 0, out
    # The children do the work: a figure near zero means only the idle
    # parent was counted.
    assert cpu_us > 1, out
    # No peer ran, so there is no ratio to one.
    assert re.search(r"^\| 1 KiB, keep-alive \| \d+ \| - \|$", out, re.M), out


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_syscalls_counts_every_thread_per_request():
    out = run_script("syscalls.py", VK_BENCH_REQUESTS="50")
    rows = dict(re.findall(r"^velkord, tuned +(keep-alive|close) +([0-9.]+) +[0-9.]+ +\S+$", out, re.M))
    assert set(rows) == {"keep-alive", "close"}, out
    # An answer takes at least a read and a write; a new connection adds
    # at least its accept and its close.
    assert float(rows["keep-alive"]) >= 2, out
    assert float(rows["close"]) >= float(rows["keep-alive"]) + 2, out
