"""vksweep, the disk-cache cleaner, over cache trees built here.

Entries are laid out as the cache writer does: the 22-character name of
the key's MD5 digest (hashlib is the oracle), two one-character prefix
directories, a ".header" record in native byte order and a ".data" body.
"""
import hashlib
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

from conftest import binary

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@"
USEC = 1_000_000
HOUR = 3600
# The flag word's bit-fields, first field first: the most significant bit
# on big-endian machines, the least significant one on little-endian ones.
BODY_FLAG, HEAD_FLAG = (1, 2) if sys.byteorder == "little" else (1 << 31, 1 << 30)


def encode(key):
    d = hashlib.md5(key.encode()).digest()
    out = ""
    for i in range(0, 15, 3):
        x = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2]
        out += "".join(ALPHABET[(x >> s) & 63] for s in (18, 12, 6, 0))
    return out + ALPHABET[d[15] >> 2] + ALPHABET[(d[15] & 3) << 4]


def header_record(key, fmt=6, status=200, version=1, date=0, expire=0, request=0, response=0,
                  inode=0, device=0, body=True, head=False, key_len=None):
    flags = (BODY_FLAG if body else 0) | (HEAD_FLAG if head else 0)
    raw = key.encode()
    rec = struct.pack("=IiQqqqqqQQI44x", fmt, status, len(raw) if key_len is None else key_len,
                      version, date, expire, request, response, inode, device, flags)
    assert len(rec) == 120
    return rec + raw


def set_mtime(path, when):
    os.utime(path, (when, when), follow_symlinks=False)


class Cache:
    """A cache tree under root; times are seconds since the epoch."""

    def __init__(self, root):
        self.root = root
        self.now = time.time()

    def base(self, key, within=""):
        name = encode(key)
        d = os.path.join(self.root, within, name[0], name[1])
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, name[2:])

    def entry(self, key, body=b"x" * 1000, age=2 * HOUR, expire=0, response=None, head=False,
              has_body=True, within="", status=200):
        """A complete entry; returns its path without extension."""
        base = self.base(key, within)
        when = self.now - age
        inode = device = 0
        if body is not None:
            with open(base + ".data", "wb") as f:
                f.write(body)
            set_mtime(base + ".data", when)
            st = os.stat(base + ".data")
            inode, device = st.st_ino, st.st_dev
        resp = int((when if response is None else response) * USEC)
        with open(base + ".header", "wb") as f:
            f.write(header_record(key, status=status, date=resp, expire=expire,
                                  request=resp - 5, response=resp, inode=inode, device=device,
                                  body=has_body, head=head))
        set_mtime(base + ".header", when)
        return base

    def vary(self, key, expire, data=False, vary_dir=True, age=2 * HOUR):
        base = self.base(key)
        with open(base + ".header", "wb") as f:
            f.write(struct.pack("=Iq", 5, expire))
        set_mtime(base + ".header", self.now - age)
        if vary_dir:
            os.makedirs(base + ".header.vary", exist_ok=True)
        if data:
            with open(base + ".data", "wb") as f:
                f.write(b"body")
            set_mtime(base + ".data", self.now - age)
        return base

    def raw(self, relpath, content=b"", age=2 * HOUR):
        path = os.path.join(self.root, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        set_mtime(path, self.now - age)
        return path


def snapshot(root):
    """Every path under root with its type, size and modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


def sweep(args, timeout=60):
    proc = subprocess.run([binary("vksweep")] + args, capture_output=True, timeout=timeout)
    text = proc.stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in text, text
    assert "runtime error:" not in text, text
    return proc


def inode_count(root):
    return sum(len(d) + len(f) for _, d, f in os.walk(root))


def kshow(size):
    unit = 1024 if size < 1048576 else 1048576
    return f"{size // unit}.{(size % unit) * 10 // unit}{'K' if unit == 1024 else 'M'}"


@pytest.fixture
def cache(tmp_path):
    root = tmp_path / "cache"
    root.mkdir()
    return Cache(str(root))


@pytest.mark.parametrize("args,message", [
    (["-l", "1M"], "Option -p must be specified"),
    (["-p", "{root}"], "At least one of option -l or -L must be greater than zero"),
    (["-p", "{root}", "-l", "0"], "At least one of option -l or -L must be greater than zero"),
    (["-p", "{root}", "-d", "0", "-l", "1M"], "Option -d must be greater than zero"),
    (["-p", "{root}", "-d", "five", "-l", "1M"], "Option -d must be greater than zero"),
    (["-p", "{root}", "-d", "-999999999999999999", "-l", "1M"],
     "Option -d must be greater than zero"),
    (["-p", "{root}", "-d", "5", "-v", "-l", "1M"],
     "Option -d cannot be used with -v, -r, -D, -a or -A"),
    (["-p", "{root}", "-d", "5", "-a"], "Option -d cannot be used with -v, -r, -D, -a or -A"),
    (["-p", "{root}", "-i", "-l", "1M"], "Option -i cannot be used without -d"),
    (["-p", "{root}", "-l", "100X"], "Invalid limit: 100X\n\n"),
    (["-p", "{root}", "-l", "-5"], "Invalid limit: -5\n\n"),
    (["-p", "{root}", "-L", "10KB"], "Invalid limit: 10KB\n\n"),
    (["-p", "{root}", "-l", "99999999999G"], "Invalid limit: 99999999999G\n\n"),
    (["-p", "{root}", "-r", "-t", "-l", "1M"], "The option 't' cannot be specified more than once"),
    (["-p", "{root}", "-v", "-v", "-l", "1M"], "The option 'v' cannot be specified more than once"),
    (["-p", "{root}", "-a", "-A"], "The option 'A' cannot be specified more than once"),
    (["-p", "{root}", "-p", "{root}", "-l", "1"], "The option 'p' cannot be specified more than once"),
    (["-p", "{root}", "-R", "12x", "-l", "1M"], "Invalid round value: 12x\n\n"),
    (["-p", "{root}", "-R", "-5", "-l", "1M"], "Round value must be positive: -5\n\n"),
    (["-p", "{root}/missing", "-l", "1M"],
     "Could not set filepath to '{root}/missing': No such file or directory"),
    (["-p", "{root}", "-d", "5", "http://h:80/?"],
     "Option -d cannot be used with URL arguments, aborting"),
    (["-p", "{root}", "-l", "1M", "http://h:80/?"],
     "Option -l cannot be used with URL arguments, aborting"),
])
def test_refusals(cache, args, message):
    args = [a.format(root=cache.root) for a in args]
    proc = sweep(args)
    assert proc.returncode == 1
    text = proc.stderr.decode()
    assert text.startswith(f"vksweep error: {message.format(root=cache.root)}\n"
                           "vksweep -- program for cleaning the disk cache.\n"
                           "Usage: vksweep [-Dvtrn] -pPATH [-lLIMIT|-LLIMIT] [-PPIDFILE]\n"
                           "       vksweep [-nti] -dINTERVAL -pPATH [-lLIMIT|-LLIMIT] [-PPIDFILE]\n"
                           "       vksweep [-Dvt] -pPATH URL ...\n\nOptions:\n"), text
    assert "Clean thoroughly. This assumes that the Velkor web server is \n" in text


def test_usage_without_arguments():
    proc = sweep([])
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"vksweep -- program for cleaning the disk cache.\n")


def stats_lines(proc):
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.decode().splitlines()


@pytest.mark.parametrize("limit,shown", [
    ("100M", "100.0M"), ("100m", "100.0M"), ("104857600", "100.0M"), ("104857600B", "100.0M"),
    ("512K", "512.0K"), ("512k", "512.0K"), ("1048575b", "1023.0K"), ("2G", "2048.0M"),
    ("1g", "1024.0M"),
])
def test_size_limit_units(cache, limit, shown):
    lines = stats_lines(sweep(["-v", "-p", cache.root, "-l", limit]))
    assert lines[1] == f"size limit {shown}"


def test_statistics_when_nothing_is_over(cache):
    sizes = 0
    for i in range(3):
        base = cache.entry(f"http://h:80/{i}?", body=b"b" * (5000 + i))
        sizes += os.path.getsize(base + ".header") + os.path.getsize(base + ".data")
    nodes = inode_count(cache.root)
    before = snapshot(cache.root)
    lines = stats_lines(sweep(["-v", "-p", cache.root, "-l", "100M", "-L", "1000"]))
    assert lines == [
        f"Cleaned {os.path.realpath(cache.root)}. Statistics:",
        "size limit 100.0M",
        "inodes limit 1000",
        f"total size was {kshow(sizes)}, total size now {kshow(sizes)}",
        f"total inodes was {nodes}, total inodes now {nodes}",
        "total entries was 3, total entries now 3",
        "0 entries deleted (0 from future, 0 expired, 0 fresh)",
    ]
    assert snapshot(cache.root) == before


def purge_tree(cache):
    """Six entries of 1000-byte bodies: one from the future, one expired,
    four fresh of distinct ages."""
    keys = {}
    keys["future"] = cache.entry("http://h:80/future?", age=3 * HOUR,
                                 response=cache.now + 10 * HOUR)
    keys["expired"] = cache.entry("http://h:80/expired?", age=HOUR / 2,
                                  expire=int((cache.now - 60) * USEC))
    for i, age in enumerate([5, 4, 3, 2]):
        keys[f"fresh{i}"] = cache.entry(f"http://h:80/fresh{i}?", age=age * HOUR,
                                        expire=int((cache.now + HOUR) * USEC))
    return keys


def entry_size(base):
    return os.path.getsize(base + ".header") + os.path.getsize(base + ".data")


def test_purge_deletes_future_then_expired_then_oldest(cache):
    keys = purge_tree(cache)
    each = entry_size(keys["fresh0"])
    total = 6 * each
    # Room for three entries: future and expired go first, then the oldest.
    limit = 3 * each + 10
    lines = stats_lines(sweep(["-v", "-p", cache.root, "-l", str(limit)]))
    gone = {k for k, base in keys.items() if not os.path.exists(base + ".header")}
    assert gone == {"future", "expired", "fresh0"}
    for k, base in keys.items():
        assert os.path.exists(base + ".data") == (k not in gone), k
    assert lines[3] == f"total size was {kshow(total)}, total size now {kshow(3 * each)}"
    assert lines[5:] == ["total entries was 6, total entries now 3",
                         "3 entries deleted (1 from future, 1 expired, 1 fresh)"]


def test_inode_limit_and_rounding(cache):
    keys = purge_tree(cache)
    nodes = inode_count(cache.root)
    # Two files less than the tree has: one entry (header and data) goes.
    lines = stats_lines(sweep(["-v", "-p", cache.root, "-L", str(nodes - 2), "-R", "4096"]))
    assert not os.path.exists(keys["future"] + ".header")
    assert all(os.path.exists(b + ".header") for k, b in keys.items() if k != "future")
    assert lines[2] == f"inodes limit {nodes - 2}"
    # Sizes rounded up to 4096 per file: 6 entries of two files.
    assert lines[3] == f"total size was {kshow(6 * 2 * 4096)}, total size now {kshow(5 * 2 * 4096)}"
    assert lines[4] == f"total inodes was {nodes}, total inodes now {nodes - 2}"


def test_dry_run_changes_nothing(cache):
    purge_tree(cache)
    each = entry_size(encode_path(cache, "http://h:80/fresh0?"))
    before = snapshot(cache.root)
    nodes = inode_count(cache.root)
    lines = stats_lines(sweep(["-D", "-t", "-v", "-p", cache.root, "-l", str(3 * each + 10)]))
    assert snapshot(cache.root) == before
    assert lines[4] == f"total inodes was {nodes}, total estimated inodes now {nodes - 6}"
    assert lines[-1] == "3 entries deleted (1 from future, 1 expired, 1 fresh)"


def encode_path(cache, key):
    name = encode(key)
    return os.path.join(cache.root, name[0], name[1], name[2:])


def test_scan_rules_for_partial_and_foreign_files(cache, tmp_path):
    keep, drop = [], []
    # A header that says "no body" disowns its data file.
    b = cache.entry("http://h:80/nobody?", has_body=False)
    keep.append(b + ".header")
    drop.append(b + ".data")
    # Vary headers: without their directory they go, data included; with
    # it the header stays and a data file beside it goes.
    b = cache.vary("http://h:80/vary-missing?", expire=int((cache.now + HOUR) * USEC), data=True,
                   vary_dir=False)
    drop += [b + ".header", b + ".data"]
    b = cache.vary("http://h:80/vary-ok?", expire=int((cache.now + HOUR) * USEC), data=True)
    keep += [b + ".header", b + ".header.vary"]
    drop.append(b + ".data")
    b = cache.vary("http://h:80/vary-expired?", expire=int((cache.now - HOUR) * USEC))
    drop.append(b + ".header")
    # Bodies without a header: kept while recent, removed when old.
    keep.append(cache.raw("Q/r/recentbody.data", b"r" * 3000, age=60))
    drop.append(cache.raw("Q/r/oldbody.data", b"o" * 3000, age=2 * HOUR))
    drop.append(cache.raw("Q/r/futurebody.data", b"f" * 10, age=-2 * HOUR))
    # Headers of unknown format go; unreadable or corrupt ones by age.
    drop.append(cache.raw("U/v/unknown.header", struct.pack("=I", 7) + b"\0" * 200))
    drop.append(cache.raw("T/r/truncold.header", struct.pack("=I", 6) + b"\0" * 6))
    keep.append(cache.raw("T/r/truncnew.header", struct.pack("=I", 6) + b"\0" * 6, age=60))
    huge = header_record("http://h:80/huge?", key_len=1 << 62, body=False)
    drop.append(cache.raw("C/c/corruptold.header", huge))
    keep.append(cache.raw("C/c/corruptnew.header", huge, age=60))
    # The writer's temporary files, and files the cache does not know.
    keep.append(cache.raw("vktmpAbCdEf", b"t" * 100))
    keep.append(cache.raw("README", b"hello"))
    keep.append(cache.raw("notes.txt", b"hello"))
    keep.append(cache.raw(".header", b"nameless"))
    # Links lead nowhere: neither they nor what they point at go.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.data").write_bytes(b"v")
    set_mtime(outside / "victim.data", cache.now - 5 * HOUR)
    os.symlink(outside / "victim.data", os.path.join(cache.root, "link.data"))
    os.symlink(outside, os.path.join(cache.root, "L"))
    keep += [os.path.join(cache.root, "link.data"), os.path.join(cache.root, "L")]

    lines = stats_lines(sweep(["-v", "-p", cache.root, "-l", "1G"]))
    for p in keep:
        assert os.path.lexists(p), p
    for p in drop:
        assert not os.path.lexists(p), p
    assert (outside / "victim.data").exists()
    # Bodies and headers removed for lack of a partner count as unsolicited.
    assert lines[1] == f"unsolicited size {kshow(3000 + 10 + 10 + len(huge))}"
    assert lines[-2] == "total entries was 1, total entries now 1"


def test_thorough_clean_removes_temporaries_and_empty_directories(cache):
    tmp = cache.raw("vktmpAbCdEf", b"t" * 10, age=0)
    recent = cache.raw("Q/r/recentbody.data", b"r" * 20, age=0)
    cache.entry("http://h:80/kept?")
    lines = stats_lines(sweep(["-r", "-v", "-p", cache.root, "-l", "1G"]))
    assert not os.path.exists(tmp)
    assert not os.path.exists(recent)
    assert not os.path.exists(os.path.join(cache.root, "Q"))
    # 30 bytes would show as 0.0K.
    assert lines[1] == "unsolicited size 0.1K"
    assert os.path.exists(encode_path(cache, "http://h:80/kept?") + ".data")


def test_empty_directories_and_vary_headers_go_with_t(cache):
    # A variant that is only an old body empties its ".vary" directory,
    # which takes the vary header along.
    vbase = cache.vary("http://h:80/v?", expire=int((cache.now + HOUR) * USEC))
    variant = cache.raw(os.path.relpath(vbase + ".header.vary/A/b/cdef.data", cache.root), b"x")
    orphan = cache.raw("Z/z/zz.data", b"o")
    sweep(["-t", "-p", cache.root, "-l", "1G"])
    for p in (variant, vbase + ".header.vary", vbase + ".header", orphan,
              os.path.join(cache.root, "Z")):
        assert not os.path.lexists(p), p
    assert os.listdir(cache.root) == []


def listing(args):
    proc = sweep(args)
    assert proc.returncode == 0, proc.stderr
    return sorted(proc.stdout.decode().splitlines())


def test_listing(cache):
    ok = cache.entry("http://h:80/ok?a=1", status=200)
    cache.entry("http://h:80/head?", body=None, has_body=False, head=True, status=204)
    swapped = cache.entry("http://h:80/swapped?")
    os.rename(swapped + ".data", swapped + ".old")
    with open(swapped + ".data", "wb") as f:
        f.write(b"another file")
    cache.vary("http://h:80/vary?", expire=0)
    cache.raw("C/c/corrupt.header", header_record("http://h:80/huge?", key_len=1 << 62))
    cache.raw("T/t/trunc.header", header_record("http://h:80/trunc?")[:100])
    assert listing(["-a", "-p", cache.root]) == ["http://h:80/head?", "http://h:80/ok?a=1"]

    with open(ok + ".header", "rb") as f:
        fields = struct.unpack("=IiQqqqqqQQI", f.read(76))
    _, status, _, version, date, expire, request, response = fields[:8]
    lines = listing(["-A", "-R", "4096", "-p", cache.root])
    assert lines[1] == (f"http://h:80/ok?a=1 4096 4096 {status} {version} {date} {expire} "
                        f"{request} {response} 1 0")
    assert lines[0].startswith("http://h:80/head? 4096 0 204 ")
    assert lines[0].endswith(" 0 1")


def test_delete_urls(cache):
    url = "http://localhost:80/index.html?"
    base = cache.entry(url)
    vbase = cache.vary("http://localhost:80/varied?", expire=0)
    cache.raw(os.path.relpath(vbase + ".header.vary/A/b/variant.header", cache.root), b"v")
    cache.raw(os.path.relpath(vbase + ".header.vary/A/b/variant.data", cache.root), b"v")
    other = cache.entry("http://localhost:80/other?")

    proc = sweep(["-v", "-D", "-p", cache.root, url])
    assert (proc.returncode, proc.stderr) == (0, f"Removed: {url}\n".encode())
    assert os.path.exists(base + ".header")

    proc = sweep(["-v", "-p", cache.root, "http://localhost:80/index.html", url])
    assert proc.returncode == 0
    assert proc.stderr == (b"Not cached: http://localhost:80/index.html\n"
                           + f"Removed: {url}\n".encode())
    assert not os.path.exists(base + ".header") and not os.path.exists(base + ".data")
    assert os.path.exists(os.path.dirname(base))

    proc = sweep(["-v", "-t", "-p", cache.root, "http://localhost:80/varied?"])
    assert proc.returncode == 0
    assert not os.path.lexists(vbase + ".header")
    assert not os.path.lexists(vbase + ".header.vary")
    assert not os.path.lexists(os.path.dirname(vbase))

    proc = sweep(["-v", "-p", cache.root, url])
    assert (proc.returncode, proc.stderr) == (2, f"Not cached: {url}\n".encode())
    assert os.path.exists(other + ".data")


def test_url_deletion_follows_no_link(cache, tmp_path):
    url = "http://h:80/elsewhere?"
    elsewhere = Cache(str(tmp_path / "elsewhere"))
    base = elsewhere.entry(url)
    name = encode(url)
    os.symlink(os.path.join(elsewhere.root, name[0]), os.path.join(cache.root, name[0]))
    proc = sweep(["-v", "-p", cache.root, url])
    assert (proc.returncode, proc.stderr) == (2, f"Not cached: {url}\n".encode())
    assert os.path.exists(base + ".header") and os.path.exists(base + ".data")


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("extra", [[], ["-i"]])
def test_pid_file_and_daemon(cache, tmp_path, extra):
    orphan = cache.raw("Q/r/old.data", b"o" * 10)
    pidfile = tmp_path / "sweep.pid"
    launcher = subprocess.Popen([binary("vksweep"), "-d", "1", "-P", str(pidfile), "-p",
                                 cache.root, "-l", "1G"] + extra, stderr=subprocess.PIPE)
    assert launcher.wait(timeout=30) == 0
    assert launcher.stderr.read() == b""
    deadline = time.monotonic() + 10
    pid = None
    try:
        # The detached process rewrites the pid file with its own pid and
        # cleans right away.
        while time.monotonic() < deadline:
            text = pidfile.read_text() if pidfile.exists() else ""
            if text.endswith("\n") and int(text) != launcher.pid:
                pid = int(text)
                if not os.path.exists(orphan):
                    break
            time.sleep(0.01)
        assert pid and not os.path.exists(orphan), "the daemon did not clean or write its pid"
        assert not process_gone(pid)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not process_gone(pid):
            time.sleep(0.01)
        assert process_gone(pid), "the daemon did not stop on SIGTERM"
    finally:
        if pid and not process_gone(pid):
            os.kill(pid, signal.SIGKILL)


def test_interrupt_stops_the_scan(cache, tmp_path):
    for i in range(400):
        os.makedirs(os.path.join(cache.root, f"d{i:03d}"))
    pidfile = tmp_path / "sweep.pid"
    proc = subprocess.Popen([binary("vksweep"), "-n", "-v", "-P", str(pidfile), "-p", cache.root,
                             "-l", "1G"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not (pidfile.exists() and pidfile.read_text().endswith("\n")):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.005)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err == b"Cache cleaning aborted due to user request.\n"


def test_pid_file_failure(cache, tmp_path):
    proc = sweep(["-P", str(tmp_path / "no" / "pid"), "-p", cache.root, "-l", "1M"])
    assert proc.returncode == 1
    assert proc.stderr.decode() == (f"Could not write the pid file '{tmp_path}/no/pid': "
                                    "No such file or directory\n")
