"""vkmapc: text maps compiled into DBM files, read back by other readers."""
import dbm.gnu
import dbm.ndbm
import os
import re
import struct

import pytest

from conftest import BUILD_DIR, binary, run

MAP_TEXT = (
    "# a comment line\n"
    "alpha one\n"
    " indented ignored\n"
    "\tindented also\n"
    "\n"
    "lonely\n"
    "lonely2   \n"
    "beta two three four\n"
    "gamma\t\tthree\r\n"
    "/path/x http://example.test/y?z=1\n"
    "alpha uno\n"
)
MAP_PAIRS = {
    b"alpha": b"uno",
    b"beta": b"two",
    b"gamma": b"three",
    b"/path/x": b"http://example.test/y?z=1",
}


def vkmapc(args, input=None, cwd=None):
    proc = run([binary("vkmapc")] + args, input=input, cwd=cwd)
    err = proc.stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err
    return proc


def built_formats():
    """Which DBM formats this build offers, from its generated config."""
    config = (BUILD_DIR / "runtime" / "include" / "vkr_build_config.h").read_text()
    have = dict(re.findall(r"#define VKR_HAVE_(\w+) (\d)", config))
    return {name: have.get(name) == "1" for name in ("GDBM", "SDBM", "DB", "NDBM")}


def usage_text():
    avail = {k: "available" if v else "unavailable" for k, v in built_formats().items()}
    return (
        "vkmapc -- Program to Create DBM Files for use by RewriteMap\n"
        "Usage: vkmapc [-v] [-f format] -i SOURCE_TXT -o OUTPUT_DBM\n\n"
        "Options: \n"
        " -v    More verbose output\n\n"
        " -i    Source Text File. If '-', use stdin.\n\n"
        " -o    Output DBM.\n\n"
        " -f    DBM Format.  If not specified, will use the VKR Default.\n"
        f"           GDBM for GDBM files ({avail['GDBM']})\n"
        f"           SDBM for SDBM files ({avail['SDBM']})\n"
        f"           DB   for berkeley DB files ({avail['DB']})\n"
        f"           NDBM for NDBM files ({avail['NDBM']})\n"
        "           default for the default DBM type\n\n"
    )


def read_sdbm(path):
    """Every pair in name.pag: 1024-byte pages, each an array of 16-bit
    offsets (count first) into pairs packed down from the page end."""
    pairs = {}
    data = (path.parent / (path.name + ".pag")).read_bytes()
    for start in range(0, len(data), 1024):
        page = data[start:start + 1024]
        if len(page) < 2:
            continue
        (count,) = struct.unpack_from("<H", page, 0)
        offsets = struct.unpack_from("<%dH" % count, page, 2)
        top = 1024
        for i in range(0, count, 2):
            key_at, value_at = offsets[i], offsets[i + 1]
            pairs[page[key_at:top]] = page[value_at:key_at]
            top = value_at
    return pairs


def read_gdbm(path):
    with dbm.gnu.open(str(path), "r") as db:
        return {k: db[k] for k in db.keys()}


def read_ndbm(path):
    # Python's dbm.ndbm is the same library as ours only when it is built on
    # GDBM; otherwise read our name.pag, which is a GDBM file.
    if "GNU" in dbm.ndbm.library:
        with dbm.ndbm.open(str(path), "r") as db:
            return {k: db[k] for k in db.keys()}
    return read_gdbm(path.parent / (path.name + ".pag"))


def read_db(path):
    # A Berkeley DB hash file; Python's dbm.ndbm reads those as name + ".db"
    # when it is built on Berkeley DB.
    if "Berkeley" not in dbm.ndbm.library:
        pytest.skip("no independent Berkeley DB reader")
    assert path.name.endswith(".db")
    with dbm.ndbm.open(str(path)[:-3], "r") as db:
        return {k: db[k] for k in db.keys()}


READERS = {"GDBM": read_gdbm, "NDBM": read_ndbm, "DB": read_db, "SDBM": read_sdbm,
           "default": read_sdbm}


@pytest.mark.parametrize("fmt", ["GDBM", "NDBM", "DB", "SDBM", "default"])
def test_map_read_back_by_another_reader(tmp_path, fmt):
    if fmt != "default" and not built_formats()[fmt]:
        pytest.skip(f"{fmt} not built")
    src = tmp_path / "map.txt"
    src.write_text(MAP_TEXT)
    out = tmp_path / "map.db"
    proc = vkmapc(["-f", fmt, "-i", str(src), "-o", str(out)])
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert READERS[fmt](out) == MAP_PAIRS


def test_verbose_output_from_standard_input(tmp_path):
    out = tmp_path / "map"
    proc = vkmapc(["-v", "-f", "GDBM", "-i", "-", "-o", str(out)], input=MAP_TEXT)
    assert proc.returncode == 0
    assert proc.stdout == b""
    assert proc.stderr.decode() == (
        "DBM Format: GDBM\n"
        "Input File: -\n"
        f"DBM File: {out}\n"
        "    'alpha' -> 'one'\n"
        "    'beta' -> 'two'\n"
        "    'gamma' -> 'three'\n"
        "    '/path/x' -> 'http://example.test/y?z=1'\n"
        "    'alpha' -> 'uno'\n"
        "Conversion Complete.\n"
    )
    assert read_gdbm(out) == MAP_PAIRS


def test_second_run_keeps_other_keys_and_replaces_equal_ones(tmp_path):
    out = tmp_path / "map"
    for text in ("a 1\nb 2\n", "b 20\nc 30\n"):
        proc = vkmapc(["-f", "GDBM", "-i", "-", "-o", str(out)], input=text)
        assert proc.returncode == 0, proc.stderr
    assert read_gdbm(out) == {b"a": b"1", b"b": b"20", b"c": b"30"}


def test_long_line_stays_one_pair(tmp_path):
    # Longer than any fixed line buffer: cut into pieces, the tail
    # ("vvv extra words") would become an invented pair.
    text = "first " + "v" * 20000 + " extra words\nsecond 2\n"
    out = tmp_path / "map"
    proc = vkmapc(["-f", "GDBM", "-i", "-", "-o", str(out)], input=text)
    assert proc.returncode == 0, proc.stderr
    assert read_gdbm(out) == {b"first": b"v" * 20000, b"second": b"2"}


def test_store_failure_is_reported(tmp_path):
    # SDBM pages take at most about 1 KiB per pair.
    out = tmp_path / "map"
    proc = vkmapc(["-f", "SDBM", "-i", "-", "-o", str(out)], input="k " + "v" * 3000 + "\n")
    assert proc.returncode == 1
    assert re.fullmatch(r"Error: Converting to DBM: \(\d+\) .+\n\n", proc.stderr.decode())


@pytest.mark.parametrize("args,message", [
    ([], ""),
    (["-v", "-v", "-i", "in", "-o", "out"], "Error: -v can only be passed once\n\n"),
    (["-f", "GDBM", "-f", "SDBM", "-i", "in", "-o", "out"], "Error: -f can only be passed once\n\n"),
    (["-i", "a", "-i", "b", "-o", "out"], "Error: -i can only be passed once\n\n"),
    (["-i", "in", "-o", "a", "-o", "b"], "Error: -o can only be passed once\n\n"),
    (["-x"], "vkmapc: illegal option -- x\nError: Parsing Arguments Failed\n\n"),
    (["-o", "out", "-i"], "vkmapc: option requires an argument -- i\n"
                          "Error: Parsing Arguments Failed\n\n"),
    (["-o", "out"], "Error: No input file specified.\n\n"),
    (["-v", "-i", "in"], "Error: No output DBM specified.\n\n"),
])
def test_command_line_errors_print_usage(tmp_path, args, message):
    proc = vkmapc(args, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.decode() == message + usage_text()
    assert list(tmp_path.iterdir()) == []


def test_failures_opening_and_reading(tmp_path):
    src = tmp_path / "map.txt"
    src.write_text("a 1\n")
    missing = tmp_path / "missing.txt"
    cases = [
        (["-i", str(missing), "-o", str(tmp_path / "o1")],
         f"Error: Cannot open input file '{missing}': (2) {os.strerror(2)}\n\n"),
        (["-i", str(src), "-o", str(tmp_path / "no" / "o2"), "-f", "GDBM"],
         f"Error: Cannot open output DBM '{tmp_path / 'no' / 'o2'}': (2) {os.strerror(2)}\n\n"),
        (["-f", "NOSUCH", "-i", str(src), "-o", str(tmp_path / "o3")],
         f"Error: Cannot open output DBM '{tmp_path / 'o3'}': (22) {os.strerror(22)}\n\n"),
        (["-i", str(tmp_path), "-o", str(tmp_path / "o4")],
         f"Error: Cannot read input file '{tmp_path}': (21) {os.strerror(21)}\n\n"),
    ]
    for args, expected in cases:
        proc = vkmapc(args)
        assert (proc.returncode, proc.stderr.decode()) == (1, expected), args
