"""--help and --version for every program, and unknown long options.

--help must print on standard output exactly the usage a bad command line
prints on standard error, and exit 0; an unknown long option must print
that usage and exit as an unknown short option does.
"""
import re

import pytest

from conftest import assert_no_sanitizer_report, binary, run

# program, usage exit status, an unknown letter (for the tools that read
# letters with getopt), the first usage line
TOOLS = [
    ("velkord", 1, ["-j"], "Usage: "),
    ("vkmeter", 22, ["-j"], "Usage: "),
    ("vkcred", 2, ["-j"], "Usage:\n"),
    ("vkvault", 2, ["-j"], "vkvault -- program for manipulating DBM password databases.\n"),
    ("vkrealm", 1, None, "Usage: vkrealm [-c] passwordfile realm username\n"),
    ("vkroll", 1, ["-j"], "Usage: "),
    ("vksweep", 1, ["-j"], "vksweep -- program for cleaning the disk cache.\n"),
    ("vkrunas", 101, None, "Usage: vkrunas USER GROUP PROGRAM [ARG...]\n"),
    ("vkmapc", 1, ["-j"], "vkmapc -- Program to Create DBM Files"),
    ("vknames", 1, ["-j"], "vknames -- Resolve IP-addresses"),
    ("vkspawn", 1, ["-j"], "usage: vkspawn -c <command> -p <port>"),
    ("vkgroup", 255, None, "Usage: vkgroup [-h | --help | --version] [--] group...\n"),
]
NAMES = [t[0] for t in TOOLS]


def call(name, *args, env):
    p = run([binary(name), *args], env=env)
    out, err = p.stdout.decode(), p.stderr.decode()
    assert_no_sanitizer_report(err)
    return p.returncode, out, err


def without_first_line(text):
    return text.split("\n", 1)[-1]


@pytest.fixture(scope="module")
def release():
    """The release the server reports, which every tool's version line names."""
    p = run([binary("velkord"), "-v"])
    m = re.search(r"^Server version: Velkor/(\d+\.\d+\.\d+) ", p.stdout.decode(), re.M)
    assert m, p.stdout
    return m.group(1)


@pytest.mark.parametrize("name, status, refused, first", TOOLS, ids=NAMES)
def test_help_prints_the_usage_on_standard_output(sanitizer_env, name, status, refused, first):
    code, out, err = call(name, "--help", env=sanitizer_env)
    assert (code, err) == (0, ""), err
    assert out.startswith(first), out
    # The same text as a refused command line: an unknown long option
    # prints its own line, then the usage.
    bad_code, bad_out, bad_err = call(name, "--no-such-option", env=sanitizer_env)
    assert bad_code == status
    assert bad_out == ""
    first_line = bad_err.split("\n", 1)[0]
    assert "--no-such-option" in first_line or first_line == f"{name}: illegal option -- -"
    assert bad_err.endswith(out)
    if refused:
        # exactly as for an unknown short option
        short_code, _, short_err = call(name, *refused, env=sanitizer_env)
        assert short_code == status
        assert short_err.endswith(out)
        assert without_first_line(bad_err) == without_first_line(short_err)


@pytest.mark.parametrize("name", NAMES)
def test_version(sanitizer_env, release, name):
    code, out, err = call(name, "--version", env=sanitizer_env)
    assert (code, err) == (0, ""), err
    if name == "velkord":
        assert out == call(name, "-v", env=sanitizer_env)[1]
    elif name == "vkmeter":
        assert out == call(name, "-V", env=sanitizer_env)[1]
        assert out.startswith("This is Velkormeter, Version ")
    else:
        assert out == f"{name} (velkord) {release}\n"


@pytest.mark.parametrize("name, args, status, out_start, err", [
    # A long option where an option may stand, after other options.
    ("vkcred", ["-nb", "--help"], 0, "Usage:\n", ""),
    ("vkroll", ["-l", "-L", "x", "--version"], 0, "vkroll (velkord) ", ""),
    # The value of an option is not an option, even when it looks like one.
    ("vkspawn", ["-p", "--help"], 1, "", "usage: vkspawn"),
    # An unknown letter before it is refused first, as it always was.
    ("vkcred", ["-j", "--help"], 2, "", "vkcred: illegal option -- j\nUsage:\n"),
    # After the options a word is an operand: here a group name.
    ("vkgroup", ["no-such-group-x", "--help"], 255, "",
     "vkgroup: group 'no-such-group-x' not found\nvkgroup: group '--help' not found\n"),
    # -h is vkgroup's option; after "--" it is a group.
    ("vkgroup", ["-h"], 0, "Usage: vkgroup ", ""),
    ("vkgroup", ["--", "-h"], 255, "", "vkgroup: group '-h' not found\n"),
    # The server's own -h is unchanged: the usage on standard error, status 1.
    ("velkord", ["-h"], 1, "", "Usage: "),
])
def test_where_long_options_are_read(sanitizer_env, name, args, status, out_start, err):
    code, out, stderr = call(name, *args, env=sanitizer_env)
    assert code == status, (out, stderr)
    assert out.startswith(out_start), out
    assert stderr.startswith(err) if err else stderr == "", stderr
