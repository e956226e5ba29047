"""Syscalls, context switches and (where the processor's counters can be
read) instructions per request of each server, for kept-alive requests
and for one connection per request. Run through syscalls.sh;
docs/benchmarks.md explains the columns.

The client sends one request at a time and pauses 1 ms after each answer,
so that the next request is never already waiting when the server looks
for it: the counts are those of a request that arrives on its own.
"""
import collections
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpbench  # noqa: E402
from httpbench import fail  # noqa: E402

PATH = "/1k.bin"
SIZE = httpbench.FILES["1k.bin"]


def read_answer(sock, pending):
    """Read one answer of SIZE bytes; returns (what came after it, whether
    the server closes the connection after it)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            fail("the connection ended before an answer")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        fail(f"unexpected answer {head[:80]!r}")
    length, closes = None, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection":
            closes = value.strip().lower() == b"close"
    if length != SIZE:
        fail(f"answer of {length} bytes, not {SIZE}")
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            fail("the connection ended inside an answer")
        rest += chunk
    return rest[length:], closes


def client(port, count, keepalive):
    request = f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode()
    if keepalive:
        request += b"\r\n"
        s = None
        try:
            for _ in range(count):
                if s is None:
                    # Again after a server's limit of requests per connection.
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    pending = b""
                s.sendall(request)
                pending, closes = read_answer(s, pending)
                if closes:
                    s.close()
                    s = None
                time.sleep(0.001)
        finally:
            if s is not None:
                s.close()
    else:
        request += b"Connection: close\r\n\r\n"
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                read_answer(s, b"")
                while s.recv(65536):
                    pass
            time.sleep(0.001)


def all_tasks(pids):
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                yield pid, tid
        except OSError:
            continue


def traced(pids):
    for pid, tid in all_tasks(pids):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("TracerPid:") and int(line.split()[1]) == 0:
                        return False
        except OSError:
            continue
    return True


def strace_counts(server, count, keepalive, work):
    """{syscall: calls} of every thread of the server over the client's run."""
    out = work / "strace.out"
    pids = httpbench.tree(server.pid)
    argv = ["strace", "-f", "-c", "-q", "-o", str(out)]
    for pid in pids:
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not traced(pids):
        if tracer.poll() is not None or time.monotonic() > deadline:
            tracer.kill()
            fail(f"strace did not attach to {server.label}: {tracer.stderr.read().decode(errors='replace')}")
        time.sleep(0.05)
    try:
        client(server.port, count, keepalive)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
    calls = collections.Counter()
    for line in out.read_text().splitlines():
        fields = line.split()
        # "% time seconds usecs/call calls [errors] syscall"
        if len(fields) in (5, 6) and fields[0][0].isdigit() and fields[-1] != "total":
            calls[fields[-1]] += int(fields[3])
    if not calls:
        fail(f"strace counted nothing for {server.label}:\n{out.read_text()}")
    return calls


def instructions_supported():
    done = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"],
                          capture_output=True, text=True)
    return done.returncode == 0 and "<not supported>" not in done.stderr and "<not counted>" not in done.stderr


def untraced(server, count, keepalive, work, perf):
    """(context switches, instructions or None) over the client's run."""
    pids = httpbench.tree(server.pid)
    recorder = None
    out = work / "perf.out"
    if perf:
        recorder = subprocess.Popen(["perf", "stat", "-x,", "-e", "instructions", "-o", str(out),
                                     "-p", ",".join(str(p) for p in pids)],
                                    stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    before = httpbench.context_switches(server.pid)
    try:
        client(server.port, count, keepalive)
    finally:
        switches = httpbench.context_switches(server.pid) - before
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=60)
    instructions = None
    if recorder:
        for line in out.read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                instructions = int(fields[0])
    return switches, instructions


def main():
    build = pathlib.Path(os.environ.get("VK_BUILD_DIR", httpbench.REPO / "build" / "release"))
    count = int(os.environ.get("VK_BENCH_REQUESTS", "2000"))
    httpbench.check_tools("strace", "taskset", "cmake")
    layout = httpbench.Layout()
    layout.pin_client()
    httpbench.stop_on_signals()
    perf = shutil.which("perf") is not None and instructions_supported()
    with tempfile.TemporaryDirectory(prefix="vk-syscalls-") as tmp:
        work = pathlib.Path(tmp)
        docroot = httpbench.prepare(work, build)
        servers = httpbench.make_servers(work, docroot, layout, httpbench.server_argument())
        print(layout.describe())
        print(f"{count} requests of {PATH} per mode, one at a time with a 1 ms pause; "
              + ("instructions from perf stat" if perf else
                 "no instruction counts: perf cannot read the processor's counters here"), flush=True)
        print(f"\n{'server':<22} {'mode':<11} {'syscalls/req':>12} {'ctx sw/req':>11} {'instr/req':>10}")
        tops = []
        for server in servers:
            server.start()
            try:
                client(server.port, 200, True)
                client(server.port, 50, False)
                for keepalive in (True, False):
                    mode = "keep-alive" if keepalive else "close"
                    calls = strace_counts(server, count, keepalive, work)
                    switches, instructions = untraced(server, count, keepalive, work, perf)
                    total = sum(calls.values())
                    instr = f"{instructions / count:.0f}" if instructions is not None else "n/a"
                    print(f"{server.label:<22} {mode:<11} {total / count:>12.2f} {switches / count:>11.2f} {instr:>10}",
                          flush=True)
                    top = ", ".join(f"{name} {n / count:.2f}" for name, n in calls.most_common(10))
                    tops.append(f"{server.label}, {mode}: {top}")
            finally:
                server.stop()
        print("\nthe most frequent syscalls per request:")
        for line in tops:
            print("  " + line)


if __name__ == "__main__":
    main()
