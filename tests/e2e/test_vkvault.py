"""vkvault: DBM password records, read back with Python's own DBM modules."""
import base64
import dbm.gnu
import dbm.ndbm
import hashlib
import os
import pathlib
import re
import subprocess
import time
import warnings

import pytest

from conftest import BUILD_DIR, binary
from helpers import Terminal, assert_clean, wait_in_read

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the system crypt(), for DES and bcrypt


def build_has(name):
    config = pathlib.Path(BUILD_DIR) / "runtime" / "include" / "vkr_build_config.h"
    return re.search(rf"#define {name} 1\b", config.read_text()) is not None


DB_TYPES = ["default", "SDBM"] + [t for t, flag in [("GDBM", "VKR_HAVE_GDBM"),
                                                     ("NDBM", "VKR_HAVE_NDBM"),
                                                     ("DB", "VKR_HAVE_DB")] if build_has(flag)]


def vkvault(args, env, input=None, cwd=None):
    """Run without a controlling terminal, so that a prompt never reaches
    the terminal the tests were started from."""
    if isinstance(input, str):
        input = input.encode()
    r = subprocess.run([binary("vkvault")] + args, input=input, capture_output=True, env=env,
                       cwd=cwd, timeout=60, start_new_session=True)
    assert_clean(r.stderr)
    return r


def md5_crypt_ok(password, stored):
    salt = stored.split("$")[2]
    r = subprocess.run(["openssl", "passwd", "-1", "-salt", salt, password],
                       capture_output=True, text=True, check=True)
    return stored.startswith("$1$") and r.stdout.strip() == stored


def outside_records(db_type, path):
    """The records as Python's DBM modules read them, or None for a format
    they do not know."""
    if db_type == "GDBM":
        with dbm.gnu.open(str(path), "r") as d:
            return {k: d[k] for k in d.keys()}
    if db_type == "NDBM":
        # The compatibility layer keeps a GDBM file in name.pag.
        with dbm.gnu.open(str(path) + ".pag", "r") as d:
            return {k: d[k] for k in d.keys()}
    if db_type == "DB" and dbm.ndbm.library == "Berkeley DB":
        # Berkeley DB's ndbm interface opens name + ".db", a hash database.
        assert str(path).endswith(".db")
        with dbm.ndbm.open(str(path)[:-3], "r") as d:
            return {k: d[k] for k in d.keys()}
    return None


def db_files(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir())


@pytest.mark.parametrize("db_type", DB_TYPES)
def test_store_verify_list_delete(tmp_path, sanitizer_env, db_type):
    env = sanitizer_env
    db = tmp_path / "users.db"
    T = ["-T", db_type]

    r = vkvault(["-c", "-b"] + T + [str(db), "alice", "secret"], env)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"Database {db} created.\n".encode(), b"")
    r = vkvault(["-b", "-t"] + T + [str(db), "bob", "pw", "Bob B: admin"], env)
    assert (r.returncode, r.stdout) == (0, f"Database {db} updated.\n".encode())
    r = vkvault(["-b"] + T + [str(db), "alice", "new secret"], env)
    assert (r.returncode, r.stdout) == (0, f"Database {db} modified.\n".encode())

    records = outside_records(db_type, db)
    if records is not None:
        assert set(records) == {b"alice", b"bob"}
        assert md5_crypt_ok("new secret", records[b"alice"].decode())
        hash_, comment = records[b"bob"].decode().split(":", 1)
        assert comment == "Bob B: admin" and md5_crypt_ok("pw", hash_)

    before = {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)}
    r = vkvault(["-l"] + T + [str(db)], env)
    assert (r.returncode, r.stdout) == (0, b"")
    lines = r.stderr.decode().split("\n")
    assert lines[:2] == [f"Dumping records from database -- {db}",
                         "    Username                         Comment"]
    assert sorted(lines[2:4]) == [f"    {'alice':<32}", f"    {'bob':<32} Bob B: admin"]
    assert lines[4:] == ["Total #records : 2", ""]

    cases = [
        (["alice", "new secret"], 0, "Password validated for user 'alice'\n"),
        (["alice", "secret"], 3, "Password mismatch for user 'alice'\n"),
        (["bob", "pw"], 0, "Password validated for user 'bob'\n"),
        (["carol", "pw"], 6, "The user 'carol' could not be found in database\n"),
    ]
    for args, code, err in cases:
        r = vkvault(["-vb"] + T + [str(db)] + args, env)
        assert (r.returncode, r.stdout, r.stderr.decode()) == (code, b"", err), args
    # Listing and verifying only read.
    assert {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)} == before

    r = vkvault(["-x"] + T + [str(db), "bob"], env)
    assert (r.returncode, r.stdout) == (0, f"Database {db} modified.\n".encode())
    r = vkvault(["-x"] + T + [str(db), "bob"], env)
    assert (r.returncode, r.stderr) == (6, b"Cannot find user 'bob' in database\n")

    # -c on an existing database keeps what is there.
    r = vkvault(["-cb"] + T + [str(db), "dave", "pw"], env)
    assert (r.returncode, r.stdout) == (0, f"Database {db} created.\n".encode())
    r = vkvault(["-vb"] + T + [str(db), "alice", "new secret"], env)
    assert r.returncode == 0
    if records is not None:
        assert set(outside_records(db_type, db)) == {b"alice", b"dave"}


@pytest.mark.parametrize("option", ["-m", "-s", "-d", "-p", "-B"])
def test_every_hash_form_verifies(tmp_path, sanitizer_env, option):
    db = tmp_path / "users.db"
    db_type = "GDBM" if "GDBM" in DB_TYPES else "default"
    r = vkvault(["-cb", option, "-T", db_type, str(db), "u", "p\u00e4ss word"], sanitizer_env)
    assert r.returncode == 0, r.stderr
    assert vkvault(["-vb", "-T", db_type, str(db), "u", "p\u00e4ss word"],
                   sanitizer_env).returncode == 0
    assert vkvault(["-vb", "-T", db_type, str(db), "u", "P\u00e4ss word"],
                   sanitizer_env).returncode == 3
    records = outside_records(db_type, db)
    if records is None:
        return
    stored = records[b"u"].decode()
    checks = {
        "-m": lambda: md5_crypt_ok("p\u00e4ss word", stored),
        "-s": lambda: stored == "{SHA}" + base64.b64encode(
            hashlib.sha1("p\u00e4ss word".encode()).digest()).decode(),
        "-d": lambda: len(stored) == 13 and crypt.crypt("p\u00e4ss word", stored) == stored,
        "-p": lambda: stored == "p\u00e4ss word",
        "-B": lambda: stored.startswith("$2y$05$") and
        crypt.crypt("p\u00e4ss word", stored) == stored,
    }
    assert checks[option](), stored


def test_no_database_prints_record(tmp_path, sanitizer_env):
    r = vkvault(["-nb", "-s", "u", "password"], sanitizer_env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == b"u:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n"
    r = vkvault(["-nbt", "-s", "u", "password", "the comment"], sanitizer_env, cwd=tmp_path)
    assert r.stderr == b"u:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=:the comment\n"
    r = vkvault(["-n", "-i", "u"], sanitizer_env, input="from stdin\n", cwd=tmp_path)
    assert r.returncode == 0
    assert md5_crypt_ok("from stdin", r.stderr.decode().strip().split(":", 1)[1])
    assert db_files(tmp_path) == []


def test_empty_database_listing(tmp_path, sanitizer_env):
    db = tmp_path / "empty"
    r = vkvault(["-c", "-x", str(db), "nobody"], sanitizer_env)
    assert r.returncode == 6
    r = vkvault(["-l", str(db)], sanitizer_env)
    assert (r.returncode, r.stderr) == (0, f"Empty database -- {db}\n".encode())


def test_errors_leave_database_unchanged(tmp_path, sanitizer_env):
    db = tmp_path / "users"
    assert vkvault(["-cb", str(db), "alice", "pw"], sanitizer_env).returncode == 0
    before = {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)}
    cases = [
        (["-b", str(db), "u" * 65, "pw"], 6, b"Invalid username length\n"),
        (["-b", str(db), "", "pw"], 6, b"Invalid username length\n"),
        (["-b", str(db), "a:b", "pw"], 6, b"Username contains invalid characters\n"),
        (["-x", str(db), "a:b"], 6, b"Username contains invalid characters\n"),
        (["-b", str(db), "u", "p" * 256], 5, b"Error: password too long (>255)\n"),
        # The database and the user name are checked before the password.
        (["-b", str(db), "a:b", "p" * 256], 6, b"Username contains invalid characters\n"),
        (["-b", str(tmp_path / "missing"), "u", "p" * 256], 1,
         f"Error opening database {tmp_path / 'missing'}\nNo such file or directory\n".encode()),
        (["-C", "0", str(db), "u"], 2, b"Error: argument to -C must be a positive integer\n"),
        (["-C", "7q", str(db), "u"], 2, b"Error: argument to -C must be a positive integer\n"),
        (["-b", "-B", "-C", "40", str(db), "u", "pw"], 2,
         b"Error: argument to -C must be between 4 and 31 for bcrypt\n"),
        (["-bp", str(db), "u", "a:b"], 9,
         b"Warning: storing passwords as plain text might just not work on this platform.\n"
         b"Error: a plain text password cannot contain ':'\n"),
        (["-i", str(db), "u"], 5, b"Error: password too long (>255)\n"),
        (["-b", "-T", "bogus", str(db), "u", "pw"], 1,
         f"Error opening database {db}\nInvalid argument\n".encode()),
        (["-b", str(tmp_path / "missing"), "u", "pw"], 1,
         f"Error opening database {tmp_path / 'missing'}\nNo such file or directory\n".encode()),
    ]
    for args, code, err in cases:
        r = vkvault(args, sanitizer_env, input="x" * 300)
        assert (r.returncode, r.stderr, r.stdout) == (code, err, b""), args
    assert {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)} == before


USAGE = (
    b"vkvault -- program for manipulating DBM password databases.\n\n"
    b"Usage: vkvault   [-cimBdpstvx] [-C cost] [-TDBTYPE] database username\n"
    b"                -b[cmBdptsv] [-C cost] [-TDBTYPE] database username password\n"
    b"                -n[imBdpst]  [-C cost] username\n"
    b"                -nb[mBdpst]  [-C cost] username password\n"
    b"                -v[imBdps]   [-C cost] [-TDBTYPE] database username\n"
    b"                -vb[mBdps]   [-C cost] [-TDBTYPE] database username password\n"
    b"                -x                     [-TDBTYPE] database username\n"
    b"                -l                     [-TDBTYPE] database\n"
    b"Options:\n"
    b"   -c   Create a new database.\n"
    b"   -n   Don't update database; display results on stdout.\n"
    b"   -b   Use the password from the command line rather than prompting for it.\n"
    b"   -i   Read password from stdin without verification (for script usage).\n"
    b"   -m   Force MD5 encryption of the password (default).\n"
    b"   -B   Force BCRYPT encryption of the password (very secure).\n"
    b"   -C   Set the computing time used for the bcrypt algorithm\n"
    b"        (higher is more secure but slower, default: 5, valid: 4 to 31).\n"
    b"   -d   Force CRYPT encryption of the password (8 chars max, insecure).\n"
    b"   -s   Force SHA encryption of the password (insecure).\n"
    b"   -p   Do not encrypt the password (plaintext, insecure).\n"
    b"   -T   DBM Type (SDBM|GDBM|DB|default).\n"
    b"   -l   Display usernames from database on stdout.\n"
    b"   -v   Verify the username/password.\n"
    b"   -x   Remove the username record from database.\n"
    b"   -t   The last param is username comment.\n"
    b"The SHA algorithm does not use a salt and is less secure than the MD5 algorithm.\n"
)


def test_usage(tmp_path, sanitizer_env):
    # The option parser's own complaint, when there is one, comes first.
    for args, before in [([], b""), (["db"], b""), (["-b", "db", "u"], b""),
                         (["-l", "db", "u"], b""), (["-n"], b""),
                         (["-q", "db", "u"], b"vkvault: illegal option -- q\n"),
                         (["-l", "-x", "db"], b""),
                         (["-T"], b"vkvault: option requires an argument -- T\n")]:
        r = vkvault(args, sanitizer_env, cwd=tmp_path)
        assert (r.returncode, r.stderr, r.stdout) == (2, before + USAGE, b""), args
    assert db_files(tmp_path) == []


def test_prompt_on_terminal(tmp_path, sanitizer_env):
    db = tmp_path / "users"
    t = Terminal([binary("vkvault"), "-c", str(db), "alice"], sanitizer_env)
    t.expect("New password: ")
    t.type("typed\n")
    t.expect("Re-type new password: ")
    t.type("typed\n")
    code, out = t.finish()
    assert (code, out) == (0, f"New password: \nRe-type new password: \nDatabase {db} created.\n")
    assert vkvault(["-vb", str(db), "alice", "typed"], sanitizer_env).returncode == 0

    before = {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)}
    t = Terminal([binary("vkvault"), str(db), "alice"], sanitizer_env)
    t.expect("New password: ")
    t.type("one\n")
    t.expect("Re-type new password: ")
    t.type("two\n")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (3, "Error: password verification error")

    t = Terminal([binary("vkvault"), str(db), "alice"], sanitizer_env)
    t.expect("New password: ")
    wait_in_read(t.pid)
    t.type("\x03")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (4, "vkvault Interrupted !")

    # Verifying asks for the password the same way.
    t = Terminal([binary("vkvault"), "-v", str(db), "alice"], sanitizer_env)
    t.expect("New password: ")
    t.type("typed\n")
    t.expect("Re-type new password: ")
    t.type("typed\n")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (0, "Password validated for user 'alice'")
    assert {name: (tmp_path / name).read_bytes() for name in db_files(tmp_path)} == before


def test_interrupted_stdin_read(tmp_path, sanitizer_env):
    db = tmp_path / "users"
    assert vkvault(["-cb", str(db), "alice", "pw"], sanitizer_env).returncode == 0
    p = subprocess.Popen([binary("vkvault"), "-i", str(db), "alice"], stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=sanitizer_env, start_new_session=True)
    # Interrupt once it is blocked reading the password from fd 0.
    read_call = {"x86_64": "0 0x0 ", "aarch64": "63 0x0 "}.get(os.uname().machine)
    if read_call is None:
        p.kill()
        p.wait()
        pytest.skip("no read system call number known for this machine")
    deadline = time.monotonic() + 30
    while not pathlib.Path(f"/proc/{p.pid}/syscall").read_text().startswith(read_call):
        assert time.monotonic() < deadline, "never read standard input"
        time.sleep(0.01)
    p.send_signal(2)
    _, err = p.communicate(timeout=30)
    assert_clean(err)
    assert (p.returncode, err) == (4, b"vkvault Interrupted !\n")
    assert vkvault(["-vb", str(db), "alice", "pw"], sanitizer_env).returncode == 0
