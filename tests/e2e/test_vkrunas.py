"""vkrunas, the CGI identity wrapper, run as a set-user-id program would be.

The test build has a second binary, vkrunas-e2e, whose compiled-in policy
names a scratch tree (/tmp/vkrunas-e2e) and "nobody" as the only caller.
Each run starts it with the real ids of the caller and the effective id
root, which is what the set-user-id bit gives the installed program. The
target user and its tree are created here and removed afterwards, so the
tests need root; without it they are skipped.
"""
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess

import pytest

from conftest import binary

SCRATCH = "/tmp/vkrunas-e2e"
DOC_ROOT = SCRATCH + "/htdocs"
LOG = SCRATCH + "/vkrunas_log"
HOME = SCRATCH + "/home"
TARGET = "vkrunas_e2e"
CALLER = "nobody"

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("useradd") is None,
    reason="vkrunas is checked as a set-user-id program: needs root and useradd")


def sanitizer_clean(stderr):
    text = stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in text, text
    assert "runtime error:" not in text, text


def write_program(path, body, mode=0o755, owner=None):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)
    if owner:
        os.chown(path, *owner)


@pytest.fixture(scope="module")
def tree():
    """Target user and group, the document root and a per-user tree."""
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(HOME, mode=0o755)
    os.chmod(SCRATCH, 0o755)
    try:
        pwd.getpwnam(TARGET)
        created = False
    except KeyError:
        subprocess.run(["useradd", "-U", "-M", "-d", f"{HOME}/{TARGET}", "-s",
                        "/usr/sbin/nologin", TARGET], check=True, capture_output=True)
        created = True
    entry = pwd.getpwnam(TARGET)
    owner = (entry.pw_uid, entry.pw_gid)
    try:
        cgi = f"{DOC_ROOT}/cgi"
        os.makedirs(cgi, mode=0o755)
        os.chown(cgi, *owner)
        user_cgi = f"{HOME}/{TARGET}/public_html/cgi"
        os.makedirs(user_cgi, mode=0o755)
        for d in (f"{HOME}/{TARGET}", f"{HOME}/{TARGET}/public_html", user_cgi):
            os.chown(d, *owner)
        # Sibling whose name only starts like the document root.
        os.makedirs(SCRATCH + "/htdocs2/cgi", mode=0o755)
        os.chown(SCRATCH + "/htdocs2/cgi", *owner)
        os.makedirs(SCRATCH + "/outside", mode=0o755)
        os.chown(SCRATCH + "/outside", *owner)
        yield {"owner": owner, "cgi": cgi, "user_cgi": user_cgi}
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
        if created:
            subprocess.run(["userdel", TARGET], capture_output=True)
            try:
                grp.getgrnam(TARGET)
                subprocess.run(["groupdel", TARGET], capture_output=True)
            except KeyError:
                pass


@pytest.fixture(autouse=True)
def fresh_log(tree):
    if os.path.lexists(LOG):
        os.unlink(LOG)
    yield


def run_wrapper(args, cwd, caller=CALLER, env=None, effective_root=True):
    """Start vkrunas-e2e as `caller` would start the installed program."""
    entry = pwd.getpwnam(caller)

    def become_caller():
        os.setgroups([])
        os.setregid(entry.pw_gid, entry.pw_gid)
        os.setreuid(entry.pw_uid, 0 if effective_root else entry.pw_uid)

    if env is None:
        env = {"PATH": "/usr/bin:/bin"}
    env = dict(env)
    # The wrapper strips these before the program runs.
    env["ASAN_OPTIONS"] = "abort_on_error=0:detect_leaks=1"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    preexec = None if caller == "root" else become_caller
    proc = subprocess.run([binary("vkrunas-e2e")] + args, cwd=cwd, env=env,
                          preexec_fn=preexec, capture_output=True, timeout=30)
    sanitizer_clean(proc.stderr)
    return proc


def log_messages():
    """The log's messages without their time stamps."""
    if not os.path.exists(LOG):
        return []
    lines = open(LOG, "rb").read().decode().splitlines()
    stamp = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]: ")
    out = []
    for line in lines:
        assert stamp.match(line), line
        out.append(stamp.sub("", line))
    return out


NOTICE = b"vkrunas policy violation: see vkrunas log for more details\n"


def test_settings_for_root_and_server_user_only(tree):
    expected = (b' -D VK_DOC_ROOT="/tmp/vkrunas-e2e/htdocs"\n'
                b' -D VK_GID_MIN=100\n'
                b' -D VK_VELKORD_USER="nobody"\n'
                b' -D VK_LOG_EXEC="/tmp/vkrunas-e2e/vkrunas_log"\n'
                b' -D VK_SAFE_PATH="/usr/local/bin:/usr/bin:/bin"\n'
                b' -D VK_UID_MIN=100\n'
                b' -D VK_UMASK=027\n'
                b' -D VK_USERDIR_SUFFIX="public_html"\n')
    for caller in ("root", CALLER):
        proc = run_wrapper(["-V"], cwd="/", caller=caller)
        assert (proc.returncode, proc.stderr) == (0, expected), caller
    # Anybody else gets no settings, only the argument count refusal.
    proc = run_wrapper(["-V"], cwd="/", caller="daemon")
    assert proc.returncode == 101
    assert proc.stderr == NOTICE
    assert log_messages() == ["too few arguments"]


def test_installed_defaults_are_the_documented_ones():
    path = os.path.join(os.path.dirname(binary("vkrunas-e2e")), "vkrunas")
    proc = subprocess.run([path, "-V"], capture_output=True, timeout=30)
    assert proc.returncode == 0
    assert b' -D VK_VELKORD_USER="www"\n' in proc.stderr
    assert b' -D VK_UID_MIN=100\n -D VK_USERDIR_SUFFIX="public_html"\n' in proc.stderr


REPORT = 'echo "RAN uid=$(id -u) gid=$(id -g) groups=$(id -G) umask=$(umask) pwd=$(pwd)"\n' \
         'echo "args=$*"\nenv | sort\n'


def test_allowed_program_runs_as_target_with_safe_environment(tree):
    uid, gid = tree["owner"]
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    env = {
        "PATH": "/tmp/evil:/usr/bin:/bin",
        "LD_LIBRARY_PATH": "/tmp/evil",
        "LD_PRELOAD": "/tmp/evil.so",
        "IFS": "x",
        "HTTP_USER_AGENT": "curl/8",
        "HTTP_PROXY": "http://attacker:3128",
        "HTTP_X_SHELL": "() { :;}; echo pwned",
        "TZ": "UTC",
        "QUERY_STRING": "a=1",
        "QUERY_STRINGS": "not a listed name",
        "SSL_CIPHER": "x",
    }
    proc = run_wrapper([TARGET, TARGET, "ok.cgi", "one", "two words"], cwd=tree["cgi"], env=env)
    assert proc.returncode == 0, (proc.stderr, log_messages())
    out = proc.stdout.decode().splitlines()
    assert out[0] == f"RAN uid={uid} gid={gid} groups={gid} umask=0027 pwd={tree['cgi']}"
    assert out[1] == "args=one two words"
    variables = sorted(line for line in out[2:] if not line.startswith(("PWD=", "SHLVL=", "_=")))
    assert variables == ["HTTP_USER_AGENT=curl/8", "PATH=/usr/local/bin:/usr/bin:/bin",
                         "QUERY_STRING=a=1", "SSL_CIPHER=x", "TZ=UTC"]
    assert log_messages() == [f"uid: ({TARGET}/{TARGET}) gid: ({TARGET}/{TARGET}) cmd: ok.cgi"]
    assert proc.stderr == b""
    # Numeric ids name the same target.
    proc = run_wrapper([str(uid), str(gid), "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 0
    assert proc.stdout.startswith(f"RAN uid={uid} gid={gid}".encode())


def test_the_log_is_private_to_root(tree):
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 0
    st = os.lstat(LOG)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_nlink) == (0o600, 0, 1)


@pytest.mark.parametrize("prepare", ["symlink", "foreign owner", "second link", "group writable",
                                     "fifo"])
def test_a_suspicious_log_file_is_refused(tree, prepare):
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    decoy = SCRATCH + "/decoy"
    with open(decoy, "w") as f:
        f.write("")
    os.chmod(decoy, 0o600)
    if prepare == "symlink":
        os.symlink(decoy, LOG)
    elif prepare == "foreign owner":
        os.rename(decoy, LOG)
        os.chown(LOG, *tree["owner"])
    elif prepare == "second link":
        os.link(decoy, LOG)
    elif prepare == "group writable":
        os.rename(decoy, LOG)
        os.chmod(LOG, 0o620)
    else:
        os.mkfifo(LOG, 0o600)
    try:
        proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=tree["cgi"])
        assert proc.returncode == 1
        assert proc.stdout == b""
        assert proc.stderr.startswith(b"vkrunas failure: could not open log file\nfopen: ")
        if os.path.exists(decoy):
            assert os.path.getsize(decoy) == 0
    finally:
        for p in (LOG, decoy):
            if os.path.lexists(p):
                os.unlink(p)


def test_callers_other_than_the_server_user_are_refused(tree):
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    for caller in ("root", "daemon"):
        proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=tree["cgi"], caller=caller)
        assert proc.returncode == 103, caller
        assert proc.stdout == b""
        assert proc.stderr == NOTICE
    assert log_messages() == ["user mismatch (root instead of nobody)",
                              "user mismatch (daemon instead of nobody)"]
    proc = run_wrapper([TARGET, TARGET], cwd=tree["cgi"])
    assert proc.returncode == 101


@pytest.mark.parametrize("user,group,status,message", [
    ("vkrunas_no_such_user", TARGET, 105, "invalid target user name: (vkrunas_no_such_user)"),
    ("4000000000", TARGET, 121, "invalid target user id: (4000000000)"),
    ("99999999999999999999999", TARGET, 121, "invalid target user id: (99999999999999999999999)"),
    (TARGET, "vkrunas_no_such_group", 106, "invalid target group name: (vkrunas_no_such_group)"),
    (TARGET, "4000000000", 106, "invalid target group id: (4000000000)"),
    ("root", TARGET, 107, "cannot run as forbidden uid (0/ok.cgi)"),
    ("daemon", TARGET, 107, "cannot run as forbidden uid (1/ok.cgi)"),
    (TARGET, "root", 108, "cannot run as forbidden gid (0/ok.cgi)"),
    (TARGET, "daemon", 108, "cannot run as forbidden gid (1/ok.cgi)"),
])
def test_target_identity_is_checked(tree, user, group, status, message):
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    proc = run_wrapper([user, group, "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == status
    assert proc.stdout == b""
    assert proc.stderr == NOTICE
    assert log_messages()[-1] == message


@pytest.mark.parametrize("command,status", [
    ("/bin/sh", 104),
    ("../htdocs2/cgi/ok.cgi", 104),
    ("x/../ok.cgi", 104),
    ("..", 104),
    ("x/..", 104),
    ("..ok.cgi", 0),       # ".." elsewhere in a name is only a name
    ("ok..cgi", 0),
])
def test_program_path_forms(tree, command, status):
    for name in ("ok.cgi", "..ok.cgi", "ok..cgi"):
        write_program(f"{tree['cgi']}/{name}", REPORT, owner=tree["owner"])
    os.makedirs(tree["cgi"] + "/x", exist_ok=True)
    os.chown(tree["cgi"] + "/x", *tree["owner"])
    proc = run_wrapper([TARGET, TARGET, command], cwd=tree["cgi"])
    assert proc.returncode == status, log_messages()
    if status:
        assert log_messages()[-1] == f"invalid command ({command})"
        assert proc.stdout == b""
    else:
        assert proc.stdout.startswith(b"RAN ")


@pytest.mark.parametrize("case,mode,status,message", [
    ("group writable", 0o775, 118, "file is writable by others: ({cgi}/p.cgi)"),
    ("world writable", 0o757, 118, "file is writable by others: ({cgi}/p.cgi)"),
    ("set-user-id", 0o4755, 119, "file is either setuid or setgid: ({cgi}/p.cgi)"),
    ("set-group-id", 0o2755, 119, "file is either setuid or setgid: ({cgi}/p.cgi)"),
    ("not executable", 0o644, 121, "file has no execute permission: ({cgi}/p.cgi)"),
])
def test_program_modes_that_never_run(tree, case, mode, status, message):
    path = tree["cgi"] + "/p.cgi"
    write_program(path, "touch ran-marker\n" + REPORT, mode=mode, owner=tree["owner"])
    os.chmod(path, mode)  # chown clears set-id bits
    proc = run_wrapper([TARGET, TARGET, "p.cgi"], cwd=tree["cgi"])
    assert stat.S_IMODE(os.stat(path).st_mode) == mode, case
    assert proc.returncode == status, (case, log_messages())
    assert proc.stdout == b""
    assert not os.path.exists(tree["cgi"] + "/ran-marker")
    assert log_messages()[-1] == message.format(cgi=tree["cgi"])


def test_symbolic_links_are_not_followed(tree):
    cgi = tree["cgi"]
    write_program(cgi + "/ok.cgi", REPORT, owner=tree["owner"])
    if not os.path.lexists(cgi + "/link.cgi"):
        os.symlink("ok.cgi", cgi + "/link.cgi")
    proc = run_wrapper([TARGET, TARGET, "link.cgi"], cwd=cgi)
    assert proc.returncode == 117
    assert log_messages()[-1] == "cannot stat program: (link.cgi)"

    # A directory of the program given through a link is refused too.
    os.makedirs(cgi + "/real", exist_ok=True)
    os.chown(cgi + "/real", *tree["owner"])
    write_program(cgi + "/real/ok.cgi", REPORT, owner=tree["owner"])
    if not os.path.lexists(cgi + "/dirlink"):
        os.symlink("real", cgi + "/dirlink")
    proc = run_wrapper([TARGET, TARGET, "dirlink/ok.cgi"], cwd=cgi)
    assert proc.returncode == 115
    assert log_messages()[-1] == f"cannot stat directory: ({cgi}/dirlink)"
    # Through the real directory it runs, in that directory.
    proc = run_wrapper([TARGET, TARGET, "real/ok.cgi"], cwd=cgi)
    assert proc.returncode == 0
    assert f"pwd={cgi}/real".encode() in proc.stdout


def test_program_must_really_be_inside_the_document_root(tree):
    cgi, owner = tree["cgi"], tree["owner"]
    for d in ("outside", "htdocs2/cgi"):
        write_program(f"{SCRATCH}/{d}/ok.cgi", REPORT, owner=owner)
    # Current directory outside, and one whose name only begins like it.
    for d in ("outside", "htdocs2/cgi"):
        proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=f"{SCRATCH}/{d}")
        assert proc.returncode == 114, d
        assert log_messages()[-1] == f"command not in docroot ({SCRATCH}/{d}/ok.cgi)"
    # A path component that leads outside through a link.
    if not os.path.lexists(cgi + "/away"):
        os.symlink(SCRATCH, cgi + "/away")
    proc = run_wrapper([TARGET, TARGET, "away/outside/ok.cgi"], cwd=cgi)
    assert proc.returncode == 114
    assert log_messages()[-1] == f"command not in docroot ({cgi}/away/outside/ok.cgi)"
    assert proc.stdout == b""


def test_directory_rules(tree):
    cgi, (uid, gid) = tree["cgi"], tree["owner"]
    cases = [("open", 0o777, (uid, gid), 116, "directory is writable by others: ({d})"),
             ("groupw", 0o775, (uid, gid), 116, "directory is writable by others: ({d})"),
             ("rootdir", 0o755, (0, 0), 120,
              f"target uid/gid ({uid}/{gid}) mismatch with directory (0/0) or program "
              f"({uid}/{gid})")]
    for name, mode, owner, status, message in cases:
        d = f"{cgi}/{name}"
        os.makedirs(d, exist_ok=True)
        os.chown(d, *owner)
        os.chmod(d, mode)
        write_program(d + "/ok.cgi", REPORT, owner=tree["owner"])
        proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=d)
        assert proc.returncode == status, name
        assert proc.stdout == b""
        assert log_messages()[-1] == message.format(d=d)
    # A program owned by someone else.
    write_program(cgi + "/theirs.cgi", REPORT)
    proc = run_wrapper([TARGET, TARGET, "theirs.cgi"], cwd=cgi)
    assert proc.returncode == 120
    assert log_messages()[-1] == (f"target uid/gid ({uid}/{gid}) mismatch with directory "
                                  f"({uid}/{gid}) or program (0/0)")


def test_per_user_programs(tree):
    write_program(tree["user_cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    proc = run_wrapper(["~" + TARGET, TARGET, "ok.cgi"], cwd=tree["user_cgi"])
    assert proc.returncode == 0, log_messages()
    assert f"pwd={tree['user_cgi']}".encode() in proc.stdout
    assert log_messages() == [f"uid: ({TARGET}/{TARGET}) gid: ({TARGET}/{TARGET}) cmd: ok.cgi"]
    # The document root is not the user's tree.
    proc = run_wrapper(["~" + TARGET, TARGET, "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 114
    assert log_messages()[-1] == f"command not in docroot ({tree['cgi']}/ok.cgi)"
    # A user whose home has no per-user directory.
    proc = run_wrapper(["~daemon", TARGET, "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 107


def test_control_characters_cannot_forge_log_lines(tree):
    user = "x\n[2020-01-01 00:00:00]: uid: (forged)"
    proc = run_wrapper([user, TARGET, "ok.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 105
    assert log_messages() == [
        "invalid target user name: (x\\x0a[2020-01-01 00:00:00]: uid: (forged))"]


def test_exec_failure_is_reported(tree):
    write_program(tree["cgi"] + "/bad.cgi", REPORT, owner=tree["owner"])
    with open(tree["cgi"] + "/bad.cgi", "r+") as f:
        f.write("#!/nonexistent/interpreter\n")
    proc = run_wrapper([TARGET, TARGET, "bad.cgi"], cwd=tree["cgi"])
    assert proc.returncode == 255
    assert log_messages()[-1] == "(2)No such file or directory: exec failed (bad.cgi)"


def test_environment_is_bounded(tree):
    write_program(tree["cgi"] + "/ok.cgi", REPORT, owner=tree["owner"])
    env = {"PATH": "/usr/bin:/bin"}
    env.update((f"HTTP_V{i:03d}", str(i)) for i in range(300))
    proc = run_wrapper([TARGET, TARGET, "ok.cgi"], cwd=tree["cgi"], env=env)
    assert proc.returncode == 0
    kept = [line for line in proc.stdout.decode().splitlines() if line.startswith("HTTP_V")]
    # PATH plus 254 variables, in the caller's order, fill the 255 slots.
    assert kept == [f"HTTP_V{i:03d}={i}" for i in range(254)]
