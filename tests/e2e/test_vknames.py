"""vknames: client addresses of log lines replaced by host names, cached.

Lookups go through the system resolver; 127.0.0.1 is "localhost" in
/etc/hosts. Other answers are taken from Python's socket module, so the
expectations hold whatever else the resolver knows.
"""
import errno
import os
import socket
import subprocess

import pytest

from conftest import binary, run

USAGE = (
    "vknames -- Resolve IP-addresses to hostnames in Velkor log files.\n"
    "Usage: vknames [-s STATFILE] [-c]\n\n"
    "Options:\n"
    "  -s   Record statistics to STATFILE when finished.\n\n"
    "  -c   Perform double lookups when resolving IP addresses.\n"
)


def vknames(args, input):
    proc = run([binary("vknames")] + args, input=input)
    err = proc.stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err
    return proc


def reverse_name(address):
    """The resolver's name for an address, or None."""
    try:
        return socket.getnameinfo((address, 0), socket.NI_NAMEREQD)[0]
    except (socket.gaierror, socket.herror, OSError):
        return None


def statistics(entries, withname, resolves, hits, size, noreverse=0, doublefailed=0):
    text = ("vknames Statistics:\n"
            f"Entries: {entries}\n"
            f"    With name   : {withname}\n"
            f"    Resolves    : {resolves}\n")
    if noreverse:
        text += f"    - No reverse : {noreverse}\n"
    if doublefailed:
        text += f"    - Double lookup failed : {doublefailed}\n"
    return text + f"Cache hits      : {hits}\nCache size      : {size}\n"


def test_log_lines_resolved_and_cached(tmp_path):
    # 192.0.2.1 is a documentation address: no reverse name (checked below).
    assert reverse_name("192.0.2.1") is None
    v6_name = reverse_name("::1")
    log = (
        '127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 2326\n'
        "www.example.test - - [x] \"GET /a\" 404 0\n"
        "abc - - [x] \"GET /b\" 200 1\n"
        '127.0.0.1 - frank [y] "GET /c" 200 7\n'
        "::1 - - [z] \"GET /d\" 200 3\n"
        "192.0.2.1 - - [w] \"GET /e\" 200 4\n"
        "\n"
        "192.0.2.1 - - [v] \"GET /f\" 200 5\n"
    )
    expected = (
        'localhost - - [10/Oct/2024:13:55:36 +0000] "GET / HTTP/1.1" 200 2326\n'
        "www.example.test - - [x] \"GET /a\" 404 0\n"
        "abc - - [x] \"GET /b\" 200 1\n"
        'localhost - frank [y] "GET /c" 200 7\n'
        f"{v6_name or '::1'} - - [z] \"GET /d\" 200 3\n"
        "192.0.2.1 - - [w] \"GET /e\" 200 4\n"
        "\n"
        "192.0.2.1 - - [v] \"GET /f\" 200 5\n"
    )
    stats = tmp_path / "stats"
    stats.write_text("old contents that must go away\n" * 10)
    proc = vknames(["-s", str(stats)], log)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.decode() == expected
    # Host name, "abc" and the empty line pass through; three distinct
    # addresses are looked up, the repeats come from the cache.
    assert stats.read_text() == statistics(
        entries=8, withname=3, resolves=3, hits=2, size=3,
        noreverse=1 + (v6_name is None))


def test_double_lookup_rejects_unconfirmed_names(tmp_path):
    # ::ffff:127.0.0.1 is asked about as 127.0.0.1, "localhost"; the IPv6
    # addresses of "localhost" do not include ::ffff:127.0.0.1 on a usual
    # resolver, so the forward check fails for it.
    try:
        forward = {a[4][0] for a in socket.getaddrinfo("localhost", None, socket.AF_INET6)}
    except socket.gaierror:
        forward = set()
    if "::ffff:127.0.0.1" in forward:
        pytest.skip("this resolver maps localhost to ::ffff:127.0.0.1")
    log = "::ffff:127.0.0.1 - a\n127.0.0.1 - b\n::ffff:127.0.0.1 - c\n"
    stats = tmp_path / "stats"

    plain = vknames(["-s", str(stats)], log)
    assert plain.stdout == b"localhost - a\nlocalhost - b\nlocalhost - c\n"
    assert stats.read_text() == statistics(entries=3, withname=0, resolves=2, hits=1, size=2)

    checked = vknames(["-c", "-s", str(stats)], log)
    assert (checked.returncode, checked.stderr) == (0, b"")
    assert checked.stdout == b"::ffff:127.0.0.1 - a\nlocalhost - b\n::ffff:127.0.0.1 - c\n"
    assert stats.read_text() == statistics(entries=3, withname=0, resolves=2, hits=1, size=2,
                                           doublefailed=1)


def test_line_shapes():
    assert reverse_name("192.0.2.1") is None
    cases = [
        # no space: the name, a space and a newline
        ("127.0.0.1\n", "localhost \n"),
        ("127.0.0.1", "localhost \n"),
        ("127.0.0.1\n127.0.0.1\n", "localhost \nlocalhost \n"),
        # a failure is copied as read, its cached repeat printed as the
        # address, a space and the rest
        ("192.0.2.1\n192.0.2.1\n192.0.2.1 x\n", "192.0.2.1\n192.0.2.1 \n192.0.2.1 x\n"),
        # a NUL byte ends no address: the field is not 127.0.0.1
        ("127.0.0.1\0zz rest\n", "127.0.0.1\0zz rest\n"),
        # no newline at the end of the input
        ("127.0.0.1 tail", "localhost tail"),
        # only the first space ends the field
        ("127.0.0.1  two  spaces\n", "localhost  two  spaces\n"),
        # upper-case hex digit and ':' start candidate fields
        ("F00D - x\n", "F00D - x\n"),
        ("Gx - y\n", "Gx - y\n"),
        ("", ""),
    ]
    for log, expected in cases:
        proc = vknames([], log)
        assert (proc.returncode, proc.stdout.decode()) == (0, expected), repr(log)


def test_long_line_is_one_entry(tmp_path):
    # Longer than the 128 KiB read buffer; a piece of it must not be taken
    # for a line of its own (its "aaaa..." start looks like an address).
    tail = "a" * 140000 + " rest\n"
    stats = tmp_path / "stats"
    proc = vknames(["-s", str(stats)], "127.0.0.1 " + tail + "127.0.0.1 end\n")
    assert proc.returncode == 0
    assert proc.stdout.decode() == "localhost " + tail + "localhost end\n"
    assert stats.read_text() == statistics(entries=2, withname=0, resolves=1, hits=1, size=1)


@pytest.mark.parametrize("args", [["-c", "-c"], ["-s", "a", "-s", "b"], ["-x"], ["-s"],
                                  ["access.log"]])
def test_bad_command_lines_print_usage(args):
    proc = vknames(args, "127.0.0.1 x\n")
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr.decode().endswith(USAGE)


def test_unwritable_statistics_file(tmp_path):
    target = tmp_path / "missing" / "stats"
    proc = vknames(["-s", str(target)], "127.0.0.1 x\n")
    assert proc.returncode == 1
    assert proc.stdout == b"localhost x\n"
    assert proc.stderr.decode() == f"vknames: Could not open {target} for writing."
    assert not os.path.exists(target)


def test_failed_output_is_reported():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([binary("vknames")], input=b"127.0.0.1 x\n", stdout=full,
                              stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode() == ("vknames: Could not write to standard output: %s\n"
                                    % os.strerror(errno.ENOSPC))
