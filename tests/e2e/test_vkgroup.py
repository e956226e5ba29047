"""vkgroup: each group given is looked up and switched to."""
import errno
import grp
import os
import pwd
import subprocess

import pytest

from conftest import binary, run

NOT_ROOT_USER = "nobody"


def vkgroup(args, **as_user):
    if as_user:
        proc = subprocess.run([binary("vkgroup")] + args, capture_output=True, timeout=30,
                              **as_user)
    else:
        proc = run([binary("vkgroup")] + args)
    err = proc.stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in err and "runtime error:" not in err, err
    return proc


def missing_group():
    name = "vk-no-such-group"
    with pytest.raises(KeyError):
        grp.getgrnam(name)
    return name


def invalid(arg, err):
    return f"vkgroup: invalid group '{arg}'\nvkgroup: {os.strerror(err)}\n"


def test_no_arguments():
    proc = vkgroup([])
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")


@pytest.mark.skipif(os.geteuid() != 0, reason="switching groups needs root")
def test_as_root():
    nosuch = missing_group()
    cases = [
        (["root"], 0, ""),
        ([grp.getgrgid(0).gr_name, "#0", "#%d" % os.getgid()], 0, ""),
        ([nosuch], 255, f"vkgroup: group '{nosuch}' not found\n"),
        # the id text must be a whole decimal number that fits a group id
        (["#abc"], 255, invalid("#abc", errno.EINVAL)),
        (["#"], 255, invalid("#", errno.EINVAL)),
        (["#12x"], 255, invalid("#12x", errno.EINVAL)),
        (["#-1"], 255, invalid("#-1", errno.EINVAL)),
        (["#4294967295"], 255, invalid("#4294967295", errno.ERANGE)),
        (["#99999999999999999999999"], 255, invalid("#99999999999999999999999", errno.ERANGE)),
        # every argument is tried, also after a failure
        ([nosuch, "root", "#abc", "#0"], 255,
         f"vkgroup: group '{nosuch}' not found\n" + invalid("#abc", errno.EINVAL)),
    ]
    for args, status, stderr in cases:
        proc = vkgroup(args)
        assert (proc.returncode, proc.stderr.decode()) == (status, stderr), args


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_switch_refused_without_privilege():
    try:
        user = pwd.getpwnam(NOT_ROOT_USER)
    except KeyError:
        pytest.skip(f"no user {NOT_ROOT_USER}")
    own = grp.getgrgid(user.pw_gid).gr_name
    proc = vkgroup(["root", own, "#0", "#%d" % user.pw_gid],
                   user=user.pw_uid, group=user.pw_gid, extra_groups=[])
    assert proc.returncode == 255
    assert proc.stderr.decode() == invalid("root", errno.EPERM) + invalid("#0", errno.EPERM)
