"""vkrealm: digest password files, HA1 checked with Python's hashlib."""
import hashlib
import os
import stat
import subprocess
import tempfile

import pytest

from conftest import binary
from helpers import Terminal, assert_clean, wait_in_read

NOBODY = 65534


@pytest.fixture
def env(sanitizer_env, tmp_path):
    e = dict(sanitizer_env)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    e["TMPDIR"] = str(tmp)
    return e


def ha1(user, realm, password):
    return hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()


def vkrealm(args, env):
    """For the failures that come before any prompt; no controlling
    terminal, so that a prompt could never reach the tests' terminal."""
    r = subprocess.run([binary("vkrealm")] + args, capture_output=True, env=env, timeout=60,
                       start_new_session=True)
    assert_clean(r.stderr)
    return r


def enter(args, env, first, second=None, user=None):
    """Run vkrealm, type the password and its confirmation."""
    t = Terminal([binary("vkrealm")] + args, env, user=user)
    t.expect("New password: ")
    t.type(first)
    if second is not None:
        t.expect("Re-type new password: ")
        t.type(second)
    return t.finish()


def test_create_writes_user_realm_ha1(tmp_path, env):
    f = tmp_path / "digest"
    code, out = enter(["-c", str(f), "Private Area", "alice"], env, "s3cret\n", "s3cret\n")
    assert code == 0
    assert out == ("Adding password for alice in realm Private Area.\n"
                   "New password: \nRe-type new password: \n")
    assert "s3cret" not in out
    assert f.read_text() == f"alice:Private Area:{ha1('alice', 'Private Area', 's3cret')}\n"


def test_create_replaces_a_longer_file_whole(tmp_path, env):
    f = tmp_path / "digest"
    f.write_text("".join(f"user{i}:realm:{'0' * 32}\n" for i in range(50)))
    code, _ = enter(["-c", str(f), "r", "u"], env, "\n", "\n")
    assert code == 0
    # An empty password is digested like any other: MD5 of "u:r:".
    assert f.read_text() == f"u:r:{hashlib.md5(b'u:r:').hexdigest()}\n"


def test_update_in_place(tmp_path, env):
    f = tmp_path / "digest"
    # A comment longer than a 767-byte line buffer, whose tail past that
    # length looks like u's entry.
    long_comment = "#" + "x" * 766 + "u:r1:" + "9" * 32
    lines = ["# digest users", "", long_comment, f"u:r1:{'1' * 32}", f"u:r2:{'2' * 32}",
             f"u:r1:{'3' * 32}", f"v:r1:{'4' * 32}"]
    f.write_text("\n".join(lines))  # the last line has no newline
    code, out = enter([str(f), "r1", "u"], env, "new\n", "new\n")
    assert code == 0
    assert out.startswith("Changing password for user u in realm r1\nNew password: ")
    expected = list(lines)
    expected[3] = f"u:r1:{ha1('u', 'r1', 'new')}"
    assert f.read_text() == "\n".join(expected) + "\n"

    code, out = enter([str(f), "r2", "w"], env, "pw\n", "pw\n")
    assert code == 0
    assert out.startswith("Adding user w in realm r2\nNew password: ")
    expected.append(f"w:r2:{ha1('w', 'r2', 'pw')}")
    assert f.read_text() == "\n".join(expected) + "\n"
    assert os.listdir(env["TMPDIR"]) == []


def test_entry_without_digest_is_replaced(tmp_path, env):
    # The realm runs to the end of a line that has no second ':'.
    f = tmp_path / "digest"
    f.write_text("u:r1x\nu:r1\nv:r1:" + "4" * 32 + "\n")
    code, out = enter([str(f), "r1", "u"], env, "pw\n", "pw\n")
    assert code == 0
    assert out.startswith("Changing password for user u in realm r1\nNew password: ")
    assert f.read_text() == f"u:r1x\nu:r1:{ha1('u', 'r1', 'pw')}\nv:r1:" + "4" * 32 + "\n"


def test_failed_entry_leaves_file(tmp_path, env):
    f = tmp_path / "digest"
    content = f"u:r:{'1' * 32}\n"
    cases = [
        ("mismatch", "one\n", "two\n", 1, "They don't match, sorry.\n"),
        ("no confirmation", "\n", "\x04", 1, "They don't match, sorry.\n"),
        ("too long", "x" * 300 + "\n", None, 5, "password too long"),
    ]
    for create in (False, True):
        for name, first, second, code, tail in cases:
            f.write_text(content)
            args = (["-c"] if create else []) + [str(f), "r", "u"]
            got_code, out = enter(args, env, first, second)
            assert (got_code, out.endswith(tail)) == (code, True), (name, create, out)
            assert f.read_text() == content, (name, create)
    assert os.listdir(env["TMPDIR"]) == []


def test_interrupt_removes_private_temp_file(tmp_path, env):
    f = tmp_path / "digest"
    content = f"u:r:{'1' * 32}\n"
    f.write_text(content)
    t = Terminal([binary("vkrealm"), str(f), "r", "u"], env)
    t.expect("New password: ")
    temps = os.listdir(env["TMPDIR"])
    assert len(temps) == 1 and temps[0].startswith("vkrealm.tmp.")
    assert stat.S_IMODE(os.stat(os.path.join(env["TMPDIR"], temps[0])).st_mode) == 0o600
    wait_in_read(t.pid)
    t.type("\x03")
    code, out = t.finish()
    assert (code, out.endswith("Interrupted.\n")) == (1, True), out
    assert f.read_text() == content
    assert os.listdir(env["TMPDIR"]) == []


def test_bad_arguments(tmp_path, env):
    f = tmp_path / "digest"
    f.write_text(f"u:r:{'1' * 32}\n")
    usage = b"Usage: vkrealm [-c] passwordfile realm username\nThe -c flag creates a new file.\n"
    cases = [
        ([], 1, usage),
        ([str(f), "r"], 1, usage),
        (["-x", str(f), "r", "u"], 1, usage),
        (["-c", str(f), "r", "u", "extra"], 1, usage),
        ([str(f), "r", "u" * 256], 5, b"vkrealm: username too long (> 255)\n"),
        ([str(f), "r" * 256, "u"], 5, b"vkrealm: realm too long (> 255)\n"),
        ([str(f), "r", "a:b"], 5,
         b"vkrealm: username contains an illegal character (':' or newline)\n"),
        (["-c", str(f), "r:x", "u"], 5,
         b"vkrealm: realm contains an illegal character (':' or newline)\n"),
        ([str(f), "r", "a\nb"], 5,
         b"vkrealm: username contains an illegal character (':' or newline)\n"),
        ([str(tmp_path / "missing"), "r", "u"], 1,
         f"Could not open passwd file {tmp_path / 'missing'} for reading.\n"
         "Use -c option to create new one.\n".encode()),
        (["-c", str(tmp_path / "no" / "file"), "r", "u"], 1,
         f"Could not open passwd file {tmp_path / 'no' / 'file'} for writing: "
         "No such file or directory\n".encode()),
    ]
    for args, code, err in cases:
        r = vkrealm(args, env)
        assert (r.returncode, r.stderr, r.stdout) == (code, err, b""), args
        assert f.read_text() == f"u:r:{'1' * 32}\n"
    # Names at the limit are kept whole.
    code, _ = enter([str(f), "r" * 255, "u" * 255], env, "pw\n", "pw\n")
    assert code == 0
    assert f.read_text().splitlines()[1] == \
        f"{'u' * 255}:{'r' * 255}:{ha1('u' * 255, 'r' * 255, 'pw')}"
    assert os.listdir(env["TMPDIR"]) == []


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can work in."""
    d = tempfile.mkdtemp(prefix="vkrealm-e2e-")
    os.chmod(d, 0o777)
    yield d
    subprocess.run(["rm", "-rf", d], check=True)


def test_failed_final_copy_is_an_error(shared_dir, env):
    user = NOBODY if os.geteuid() == 0 else None
    env = dict(env, TMPDIR=shared_dir)
    f = os.path.join(shared_dir, "digest")
    content = f"u:r:{'1' * 32}\n"
    with open(f, "w") as out:
        out.write(content)
    os.chmod(f, 0o444)
    code, out = enter([f, "r", "u"], env, "pw\n", "pw\n", user=user)
    assert (code, out.splitlines()[-1]) == (1, f"vkrealm: unable to update file {f}")
    with open(f) as check:
        assert check.read() == content
    assert os.listdir(shared_dir) == ["digest"]
