"""vkcred: flat password files, checked against independent hash code."""
import base64
import hashlib
import os
import signal
import stat
import subprocess
import tempfile
import warnings

import pytest

from conftest import binary
from helpers import Terminal, assert_clean, wait_in_read

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the system crypt(), for DES and bcrypt

NOBODY = 65534


@pytest.fixture
def env(sanitizer_env, tmp_path):
    e = dict(sanitizer_env)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    e["TMPDIR"] = str(tmp)
    return e


def vkcred(args, env, input=None, cwd=None, user=None):
    """Run without a controlling terminal, so that a prompt never reaches
    the terminal the tests were started from."""
    def drop():
        if user is not None:
            os.setgid(user)
            os.setuid(user)
    if isinstance(input, str):
        input = input.encode()
    r = subprocess.run([binary("vkcred")] + args, input=input, capture_output=True, env=env,
                       cwd=cwd, timeout=60, start_new_session=True,
                       preexec_fn=drop if user is not None else None)
    assert_clean(r.stderr)
    return r


def md5_crypt_ok(password, stored):
    assert stored.startswith("$1$"), stored
    salt = stored.split("$")[2]
    assert len(salt) == 8
    r = subprocess.run(["openssl", "passwd", "-1", "-salt", salt, password],
                       capture_output=True, text=True, check=True)
    return r.stdout.strip() == stored


def sha1_form(password):
    return "{SHA}" + base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()


def entry_lines(path):
    return [line.split(":", 1) for line in path.read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def entries(path):
    return dict(entry_lines(path))


def users(path):
    return [user for user, _ in entry_lines(path)]


def test_create_add_update_delete(tmp_path, env):
    f = tmp_path / "users"
    r = vkcred(["-c", "-b", str(f), "alice", "secret"], env)
    assert (r.returncode, r.stderr, r.stdout) == (0, b"Adding password for user alice\n", b"")
    assert len(f.read_text().splitlines()) == 1
    r = vkcred(["-b", str(f), "bob", "pw"], env)
    assert (r.returncode, r.stderr) == (0, b"Adding password for user bob\n")
    r = vkcred(["-b", str(f), "bob", "new pw"], env)
    assert (r.returncode, r.stderr) == (0, b"Updating password for user bob\n")
    e = entries(f)
    assert list(e) == ["alice", "bob"]
    assert md5_crypt_ok("secret", e["alice"])
    assert md5_crypt_ok("new pw", e["bob"])
    r = vkcred(["-D", str(f), "alice"], env)
    assert (r.returncode, r.stderr) == (0, b"Deleting password for user alice\n")
    assert users(f) == ["bob"]
    # -c on an existing file starts it again.
    r = vkcred(["-cb", str(f), "carol", "x"], env)
    assert r.returncode == 0
    assert users(f) == ["carol"]
    assert os.listdir(env["TMPDIR"]) == []


@pytest.mark.parametrize("option,check", [
    ("-m", md5_crypt_ok),
    ("-s", lambda pw, h: h == sha1_form(pw)),
    ("-d", lambda pw, h: len(h) == 13 and crypt.crypt(pw, h) == h),
    ("-p", lambda pw, h: h == pw),
    ("-B", lambda pw, h: h.startswith("$2y$05$") and crypt.crypt(pw, h) == h),
])
def test_hash_forms_match_independent_code(tmp_path, env, option, check):
    f = tmp_path / "users"
    for user, password in [("u1", "secret"), ("u2", "p\u00e4ss w:rd"), ("u3", "")]:
        r = vkcred(["-cb" if user == "u1" else "-b", option, str(f), user, password], env)
        assert r.returncode == 0, r.stderr
    for user, password in [("u1", "secret"), ("u2", "p\u00e4ss w:rd"), ("u3", "")]:
        assert check(password, entries(f)[user]), (user, entries(f)[user])


def test_salted_forms_differ_sha1_repeats(env):
    def record(option):
        r = vkcred(["-nb", option, "u", "same"], env)
        assert r.returncode == 0
        return r.stdout
    assert record("-m") != record("-m")
    assert record("-s") == record("-s") == f"u:{sha1_form('same')}\n\n".encode()


def test_no_file_prints_record_and_touches_nothing(tmp_path, env):
    r = vkcred(["-nb", "-p", "alice", "secret"], env, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"alice:secret\n\n")
    assert r.stderr == (b"Warning: storing passwords as plain text might just not work "
                        b"on this platform.\n")
    assert sorted(os.listdir(tmp_path)) == ["tmp"]
    assert os.listdir(env["TMPDIR"]) == []


def test_comments_blank_lines_duplicates_and_long_lines(tmp_path, env):
    f = tmp_path / "users"
    # An indented comment whose tail past 255 bytes looks like an entry,
    # and a last line without a newline.
    long_comment = "#" + "x" * 252 + "bob:not-an-entry"
    f.write_text(f"# users\n\nbob:old1\n  {long_comment}\nalice:keep\n   \nbob:old2\n"
                 "carol:last")
    r = vkcred(["-b", str(f), "bob", "pw"], env)
    assert (r.returncode, r.stderr) == (0, b"Updating Updating password for user bob\n")
    lines = f.read_text().split("\n")
    assert lines[0:2] == ["# users", ""]
    assert lines[3:6] == [f"  {long_comment}", "alice:keep", "   "]
    assert lines[7:] == ["carol:last", ""]
    assert md5_crypt_ok("pw", lines[2].split(":", 1)[1])
    assert md5_crypt_ok("pw", lines[6].split(":", 1)[1])

    r = vkcred(["-b", str(f), "dave", "pw"], env)
    assert r.returncode == 0
    lines = f.read_text().split("\n")
    assert lines[-3] == "carol:last" and lines[-2].startswith("dave:$1$") and lines[-1] == ""
    assert users(f) == ["bob", "alice", "bob", "carol", "dave"]

    r = vkcred(["-D", str(f), "bob"], env)
    assert (r.returncode, r.stderr) == (0, b"Deleting Deleting password for user bob\n")
    assert users(f) == ["alice", "carol", "dave"]
    assert f.read_text().startswith(f"# users\n\n  {long_comment}\nalice:keep\n   \ncarol:last\n")


def test_long_entry_line_is_one_entry(tmp_path, env):
    f = tmp_path / "users"
    long_user = "z" * 300
    f.write_text(f"{long_user}:hash\nalice:old\n")
    r = vkcred(["-b", str(f), "alice", "pw"], env)
    assert (r.returncode, r.stderr) == (0, b"Updating password for user alice\n")
    assert f.read_text().startswith(f"{long_user}:hash\nalice:$1$")


def test_delete_missing_user_leaves_file(tmp_path, env):
    f = tmp_path / "users"
    f.write_text("alice:x\n")
    os.utime(f, (1000, 1000))
    r = vkcred(["-D", str(f), "bob"], env)
    assert (r.returncode, r.stderr) == (0, b"User bob not found\n")
    assert f.read_text() == "alice:x\n" and f.stat().st_mtime == 1000
    assert os.listdir(env["TMPDIR"]) == []


def test_argument_errors(tmp_path, env):
    f = tmp_path / "users"
    f.write_text("alice:x\n")
    long_name = "f" * 1024
    cases = [
        (["-c", "-n", "-b", "u", "p"], 2, b"vkcred: -c and -n options conflict\n"),
        (["-c", "-D", str(f), "u"], 2, b"vkcred: -c and -D options conflict\n"),
        (["-n", "-D", "u"], 2, b"vkcred: -n and -D options conflict\n"),
        (["-b", str(f), "a:b", "pw"], 6, b"vkcred: username contains illegal character ':'\n"),
        (["-b", str(f), "a\nb", "pw"], 6,
         b"vkcred: username contains illegal character '\\n'\n"),
        (["-b", str(f), "u" * 256, "pw"], 5, b"vkcred: username too long (> 255)\n"),
        (["-b", str(f), "u", "p" * 256], 5, b"vkcred: password too long (> 256)\n"),
        (["-b", long_name, "u", "pw"], 5, b"vkcred: filename too long\n"),
        (["-C", "0", str(f), "u"], 2, b"vkcred: argument to -C must be a positive integer\n"),
        (["-C", "-3", str(f), "u"], 2, b"vkcred: argument to -C must be a positive integer\n"),
        (["-C", "12x", str(f), "u"], 2, b"vkcred: argument to -C must be a positive integer\n"),
        (["-b", str(tmp_path / "missing"), "u", "pw"], 1,
         f"vkcred: cannot modify file {tmp_path / 'missing'}; use '-c' to create it\n".encode()),
        (["-cb", str(tmp_path / "no" / "dir"), "u", "pw"], 1,
         f"vkcred: cannot create file {tmp_path / 'no' / 'dir'}\n".encode()),
        (["-bB", "-C", "3", str(f), "u", "pw"], 2,
         b"vkcred: argument to -C must be between 4 and 31 for bcrypt\n"),
        (["-bp", str(f), "u", "two\nlines"], 9,
         b"Warning: storing passwords as plain text might just not work on this platform.\n"
         b"vkcred: a plain text password cannot contain a line break\n"),
        (["-b", str(f), "u" * 230, "pw"], 5, b"vkcred: resultant record too long\n"),
    ]
    for args, code, err in cases:
        r = vkcred(args, env)
        assert (r.returncode, r.stderr) == (code, err), args
        assert r.stdout == b""
        assert f.read_text() == "alice:x\n"
    assert not (tmp_path / "missing").exists()


def test_record_length_limit(env):
    # user ":" hash "\n" may take 255 characters, not 256.
    r = vkcred(["-nbp", "u", "p" * 252], env)
    assert (r.returncode, r.stdout) == (0, b"u:" + b"p" * 252 + b"\n\n")
    r = vkcred(["-nbp", "u", "p" * 253], env)
    assert (r.returncode, r.stdout) == (5, b"")
    assert r.stderr.endswith(b"vkcred: resultant record too long\n")


USAGE = (
    b"Usage:\n"
    b"\tvkcred [-cimBdpsD] [-C cost] passwordfile username\n"
    b"\tvkcred -b[cmBdpsD] [-C cost] passwordfile username password\n"
    b"\n"
    b"\tvkcred -n[imBdps] [-C cost] username\n"
    b"\tvkcred -nb[mBdps] [-C cost] username password\n"
    b" -c  Create a new file.\n"
    b" -n  Don't update file; display results on stdout.\n"
    b" -b  Use the password from the command line rather than prompting for it.\n"
    b" -i  Read password from stdin without verification (for script usage).\n"
    b" -m  Force MD5 encryption of the password (default).\n"
    b" -B  Force bcrypt encryption of the password (very secure).\n"
    b" -C  Set the computing time used for the bcrypt algorithm\n"
    b"     (higher is more secure but slower, default: 5, valid: 4 to 31).\n"
    b" -d  Force CRYPT encryption of the password (8 chars max, insecure).\n"
    b" -s  Force SHA encryption of the password (insecure).\n"
    b" -p  Do not encrypt the password (plaintext, insecure).\n"
    b" -D  Delete the specified user.\n"
    b"On other systems than Windows and NetWare the '-p' flag will probably not work.\n"
    b"The SHA algorithm does not use a salt and is less secure than the MD5 algorithm.\n"
)


def test_usage(env):
    for args, before in [([], b""), (["onlyfile"], b""), (["-b", "f", "u"], b""),
                         (["-n", "f", "u"], b""),
                         (["-x", "f", "u"], b"vkcred: illegal option -- x\n"),
                         (["-C"], b"vkcred: option requires an argument -- C\n")]:
        r = vkcred(args, env)
        assert (r.returncode, r.stderr, r.stdout) == (2, before + USAGE, b""), args


def test_cost_warning_comes_with_the_hash(env):
    r = vkcred(["-nb", "-C", "10", "u", "pw"], env)
    assert (r.returncode, r.stderr) == (0, b"Warning: Ignoring -C argument for this algorithm.\n")
    r = vkcred(["-nbB", "-C", "4", "u", "pw"], env)
    assert r.returncode == 0 and r.stdout.startswith(b"u:$2y$04$")
    r = vkcred(["-nbd", "u", "123456789"], env)
    assert r.stderr == b"Warning: Password truncated to 8 characters by CRYPT algorithm.\n"


def test_malformed_file_is_left_alone(tmp_path, env):
    f = tmp_path / "users"
    content = "alice:x\nno colon here\nbob:y\n"
    f.write_text(content)
    r = vkcred(["-b", str(f), "bob", "pw"], env)
    assert r.returncode == 7
    assert r.stderr == f"vkcred: The file {f} does not appear to be a valid vkcred file.\n".encode()
    assert f.read_text() == content
    assert os.listdir(env["TMPDIR"]) == []


@pytest.mark.parametrize("data,password,code", [
    (b"", "", 0),
    (b"secret\n", "secret", 0),
    (b"secret\r\n", "secret", 0),
    (b"x" * 254 + b"\n", "x" * 254, 0),
    (b"x" * 255, None, 5),
    (b"x" * 4000, None, 5),
])
def test_password_from_stdin(env, data, password, code):
    r = vkcred(["-n", "-i", "-s", "u"], env, input=data)
    assert r.returncode == code
    if code == 0:
        assert (r.stdout, r.stderr) == (f"u:{sha1_form(password)}\n\n".encode(), b"")
    else:
        assert r.stdout == b""
        assert r.stderr == b"vkcred: password too long (>255)\n"


@pytest.fixture
def shared_dir():
    """A directory an unprivileged user can work in."""
    d = tempfile.mkdtemp(prefix="vkcred-e2e-")
    os.chmod(d, 0o777)
    yield d
    subprocess.run(["rm", "-rf", d], check=True)


def test_unreadable_and_unwritable_files(shared_dir, env):
    if os.geteuid() == 0:
        user = NOBODY
    else:
        user = None
    env = dict(env, TMPDIR=shared_dir)
    f = os.path.join(shared_dir, "users")
    with open(f, "w") as out:
        out.write("alice:x\n")
    for mode in (0o444, 0o200):
        os.chmod(f, mode)
        r = vkcred(["-b", f, "bob", "pw"], env, user=user)
        assert r.returncode == 1
        assert r.stderr == f"vkcred: cannot open file {f} for read/write access\n".encode()
        os.chmod(f, 0o644)
        with open(f) as check:
            assert check.read() == "alice:x\n"


def test_prompt_on_terminal(tmp_path, env):
    f = tmp_path / "users"
    t = Terminal([binary("vkcred"), "-c", str(f), "alice"], env)
    t.expect("New password: ")
    t.type("typed secret\n")
    t.expect("Re-type new password: ")
    t.type("typed secret\n")
    code, out = t.finish()
    assert code == 0
    assert out == "New password: \nRe-type new password: \nAdding password for user alice\n"
    assert "typed secret" not in out
    assert md5_crypt_ok("typed secret", entries(f)["alice"])


def test_prompt_mismatch_eof_and_interrupt_leave_file(tmp_path, env):
    f = tmp_path / "users"
    f.write_text("alice:x\n")
    t = Terminal([binary("vkcred"), str(f), "alice"], env)
    t.expect("New password: ")
    t.type("one\n")
    t.expect("Re-type new password: ")
    t.type("two\n")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (3, "vkcred: password verification error")

    # End of input at the confirmation does not confirm an empty password.
    t = Terminal([binary("vkcred"), str(f), "alice"], env)
    t.expect("New password: ")
    t.type("\n")
    t.expect("Re-type new password: ")
    t.type("\x04")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (3, "vkcred: password verification error")

    t = Terminal([binary("vkcred"), str(f), "alice"], env)
    t.expect("New password: ")
    t.type("\x04")
    code, out = t.finish()
    assert code == 9
    assert out.splitlines()[-1].startswith("vkcred: unable to read password: ")

    t = Terminal([binary("vkcred"), str(f), "alice"], env)
    t.expect("New password: ")
    t.type("x" * 300 + "\n")
    code, out = t.finish()
    assert (code, out.splitlines()[-1]) == (5, "vkcred: password too long (>255)")

    t = Terminal([binary("vkcred"), str(f), "alice"], env)
    t.expect("New password: ")
    wait_in_read(t.pid)
    t.type("\x03")
    code, out = t.finish()
    assert code == -signal.SIGINT
    assert f.read_text() == "alice:x\n"
    assert os.listdir(env["TMPDIR"]) == []


def test_new_file_mode_and_temp_files(tmp_path, env):
    f = tmp_path / "users"
    r = vkcred(["-cb", str(f), "alice", "pw"], env)
    assert r.returncode == 0
    # Created like any new file (the umask applies), not with the
    # temporary file's 0600; an existing file keeps its mode.
    assert stat.S_IMODE(f.stat().st_mode) == 0o666 & ~current_umask()
    os.chmod(f, 0o640)
    r = vkcred(["-b", str(f), "bob", "pw"], env)
    assert r.returncode == 0
    assert stat.S_IMODE(f.stat().st_mode) == 0o640
    assert os.listdir(env["TMPDIR"]) == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
