"""Reading the configuration through the real binary: errors with file and
line, sections, conditionals, defines, includes and command-line directives.

The probe module (tests/modules/mod_probe.cpp) makes reading visible: each
ProbeValue word is collected, and with -t the module prints them in the
order the directives were executed."""
import pytest

PROBE = "LoadModule probe_module modules/mod_probe.so\n"


def probe_line(result):
    lines = [l for l in result.stdout_lines if l.startswith("probe: ")]
    assert len(lines) == 1, result
    return lines[0][len("probe: "):]


def test_unknown_directive_names_file_and_line(server_root):
    path = server_root.write_conf("# a comment\n\nNoSuchDirective on\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1
    assert result.stderr_lines == [
        f"VQ00526: Syntax error on line 3 of {path}:",
        "Invalid command 'NoSuchDirective', perhaps misspelled or defined by a module not "
        "included in the server configuration"]


@pytest.mark.parametrize("text, line, message", [
    ("Define a\n<Directory /srv>\nDefine b\n", 2, "{path}:2: <Directory> was not closed."),
    ("<Directory /a>\n<Files x>\n", 1,
     "{path}:2: <Files> was not closed.\n{path}:1: <Directory> was not closed."),
    ("Define a\n</Directory>\n", 2, "</Directory> without matching <Directory> section"),
    ("<Directory /a>\n</Location>\n", 2, "Expected </Directory> but saw </Location>"),
    ("<Directory /a>\n</Directory\n", 2, "</Directory> directive missing closing '>'"),
    ("<IfDefine NOPE\n</IfDefine>\n", 1, "<IfDefine> directive missing closing '>'"),
    ("<IfDefine !>\n</IfDefine>\n", 1, "<IfDefine> directive requires additional arguments"),
    ("<IfDefine !NOPE>\nDefine a\n", 1, "{path}:1: <IfDefine> was not closed."),
    ("<IfDefine NOPE>\n<Directory /a>\n</Location>\n</IfDefine>\n", 1,
     "Expected </Directory> but saw </Location>"),
    ("<IfDefine NOPE>\nDefine a\n", 1, "Expected </IfDefine> before end of configuration"),
    ("Define a:b\n", 1, "Variable name must not contain ':'"),
], ids=["unclosed", "two-unclosed", "stray-close", "mismatch", "close-without-gt",
        "ifdefine-without-gt", "ifdefine-empty-name", "kept-unclosed", "dropped-mismatch",
        "dropped-unclosed", "define-colon"])
def test_read_errors(server_root, text, line, message):
    path = server_root.write_conf(text, "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1, result
    assert result.stderr == (f"velkord: Syntax error on line {line} of {path}: "
                             f"{message.format(path=path)}\n")


def test_line_over_the_limit(server_root):
    # The 16 MiB buffer holds the line, its newline and the final NUL.
    path = server_root.write_conf(b"Define a\nDefine " + b"x" * (16 * 1024 * 1024 - 8)
                                  + b"\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1
    assert result.stderr == f"velkord: Error reading {path} at line 2: Line too long\n"
    # One byte shorter is the longest line there is.
    path.write_bytes(b"Define a\nDefine " + b"x" * (16 * 1024 * 1024 - 9) + b"\n")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result.stderr[:300]


def test_long_line_within_the_limit(server_root):
    word = "y" * (1024 * 1024)
    server_root.write_conf(PROBE + f"ProbeValue {word}\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result.stderr[:200]
    assert probe_line(result) == word


def test_continuations_comments_and_quotes(server_root):
    path = server_root.write_conf(
        PROBE
        + "ProbeValue one \\\n   two\n"
        + "  # an indented comment\n"
        + "ProbeValue \"three four\" 'it''s' \"say \\\"hi\\\"\" #five\n"
        + "ProbeValue last \\\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result
    assert probe_line(result) == 'one two three four it s say "hi" #five last'
    # Line numbers advance over continued lines.
    path.write_text(PROBE + "ProbeValue a \\\n b\nBogus\n")
    result = server_root.velkord("-t", conf="x.conf")
    assert f"Syntax error on line 4 of {path}:" in result.stderr


def test_ifdefine_and_defines(server_root):
    server_root.write_conf(
        PROBE
        + "<IfDefine FROM_CMDLINE>\nProbeValue cmdline\n</IfDefine>\n"
        + "<IfDefine !FROM_CMDLINE>\nProbeValue not-cmdline\n</IfDefine>\n"
        + "Define LATER\n"
        + "<IfDefine LATER>\nProbeValue later\n<ifdefine !LATER>\nProbeValue no\n"
        + "</ifdefine>\n</IfDefine>\n"
        + "Define WORD expanded\nProbeValue ${WORD} ${LATER}\n"
        + "UnDefine LATER\n<IfDefine LATER>\nProbeValue undefined\n</IfDefine>\n",
        "x.conf")
    with_d = server_root.velkord("-D", "FROM_CMDLINE", "-t", conf="x.conf")
    assert with_d.returncode == 0, with_d
    assert probe_line(with_d) == "cmdline later expanded ${LATER}"
    assert "VQ00111: Config variable ${LATER} is not defined" in with_d.stderr
    without = server_root.velkord("-t", conf="x.conf")
    assert probe_line(without) == "not-cmdline later expanded ${LATER}"


def test_options_that_define_names(server_root):
    names = ("DEBUG", "DUMP_VHOSTS", "DUMP_RUN_CFG", "DUMP_MODULES")
    server_root.write_conf(PROBE + "".join(
        f"<IfDefine {name}>\nProbeValue {name}\n</IfDefine>\n" for name in names), "x.conf")
    assert probe_line(server_root.velkord("-X", "-t", conf="x.conf")) == "DEBUG"
    assert probe_line(server_root.velkord("-S", conf="x.conf")) == "DUMP_VHOSTS DUMP_RUN_CFG"
    assert probe_line(server_root.velkord("-M", conf="x.conf")) == "DUMP_MODULES"


def test_environment_variables_expand(server_root):
    server_root.write_conf(PROBE + "ProbeValue ${VK_TEST_VALUE} ${a:b}\n", "x.conf")
    env = dict(server_root.env, VK_TEST_VALUE="from-env")
    result = server_root.velkord("-t", conf="x.conf", env=env)
    assert probe_line(result) == "from-env ${a:b}"
    # A name with a colon is kept without a warning.
    assert "VQ00111" not in result.stderr


def test_ifmodule(server_root):
    server_root.write_conf(
        PROBE
        + "<IfModule vov_ud.c>\nProbeValue by-source-name\n</IfModule>\n"
        + "<IfModule !vov_ud.c>\nProbeValue dropped\n</IfModule>\n"
        + "<IfModule so_module>\nProbeValue by-symbol\n</IfModule>\n"
        + "<IfModule probe_module>\nProbeValue loaded\n</IfModule>\n"
        + "<IfModule mod_nothing.c>\nProbeValue absent\n</IfModule>\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result
    assert probe_line(result) == "by-source-name by-symbol loaded"


def test_command_line_directives(server_root):
    server_root.write_conf("ProbeValue file\n")
    result = server_root.velkord("-C", PROBE.strip(), "-C", "ProbeValue before",
                                 "-c", "ProbeValue after", "-t")
    assert result.returncode == 0, result
    assert probe_line(result) == "before file after"


def test_command_line_directives_need_no_default_file(server_root):
    # No conf/velkord.conf in this root.
    result = server_root.velkord("-C", "Define X", "-t", conf=None)
    assert result.returncode == 0, result
    bad = server_root.velkord("-C", "</Nothing>", "-t", conf=None)
    assert bad.returncode == 1
    assert bad.stderr == ("velkord: Syntax error in -C/-c directive: </Nothing> without "
                          "matching <Nothing> section\n")


def test_include_order_and_forms(server_root):
    for name in ("b.conf", "B.conf", "a.conf", "skip.txt"):
        server_root.write(f"conf/extra/{name}", f"ProbeValue {name}\n")
    server_root.write("conf/dir/2/x.conf", "ProbeValue dir-2-x\n")
    server_root.write("conf/dir/1.conf", "ProbeValue dir-1\n")
    server_root.write("conf/dir/10.conf", "ProbeValue dir-10\n")
    server_root.write("conf/sub/one/in.conf", "ProbeValue one-in\n")
    server_root.write("conf/sub/two/in.conf", "ProbeValue two-in\n")
    server_root.write("conf/sub/file.conf", "ProbeValue not-a-directory\n")
    server_root.write_conf(
        PROBE
        + "Include conf/extra/*.conf\n"
        + "Include conf/dir\n"
        + "Include conf/sub/*/in.conf\n"
        + "IncludeOptional conf/extra/*.none\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result
    assert probe_line(result) == ("B.conf a.conf b.conf dir-1 dir-10 dir-2-x one-in two-in")


@pytest.mark.parametrize("line, message", [
    ("Include conf/extra/*.none",
     "No matches for the wildcard '*.none' in '{root}/conf/extra', failing (use "
     "IncludeOptional if required)"),
    ("Include conf/missing.conf",
     "Could not open configuration file {root}/conf/missing.conf: No such file or directory"),
    ("IncludeOptional conf/missing.conf",
     "Could not open configuration file {root}/conf/missing.conf: No such file or directory"),
    ("Include conf/nodir/*.conf",
     "Could not open config directory {root}/conf/nodir: No such file or directory"),
])
def test_include_failures(server_root, line, message):
    server_root.write("conf/extra/a.conf", "")
    path = server_root.write_conf(line + "\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1
    assert result.stderr == (f"velkord: Syntax error on line 1 of {path}: "
                             + message.format(root=server_root.path) + "\n")


def test_error_inside_an_included_file(server_root):
    inner = server_root.write("conf/inner.conf", "\n<Directory /x>\n")
    outer = server_root.write_conf("Include conf/inner.conf\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1
    assert result.stderr == (f"velkord: Syntax error on line 1 of {outer}: Syntax error on line "
                             f"2 of {inner}: {inner}:2: <Directory> was not closed.\n")


def test_include_recursion_stops_at_the_depth_limit(short_server_root):
    # The message repeats the path once per level, so the root is short.
    root = short_server_root
    loop = root.write_conf("Include conf/loop.conf\n", "loop.conf")
    result = root.velkord("-t", conf="loop.conf")
    assert result.returncode == 1
    message = result.stderr.strip()
    prefix = f"Syntax error on line 1 of {loop}: "
    assert message.startswith("velkord: " + prefix)
    assert message.count(prefix) == 129
    assert message.endswith("Exceeded maximum include depth of 128, There appears to be a "
                            "recursion.")


def test_include_depth_128_is_allowed(server_root):
    for level in range(128):
        server_root.write(f"conf/d{level}.conf", f"Include conf/d{level + 1}.conf\n")
    server_root.write("conf/d128.conf", PROBE + "ProbeValue deep\n")
    result = server_root.velkord("-t", conf="d1.conf")
    assert result.returncode == 0, result.stderr[-300:]
    assert probe_line(result) == "deep"


def test_server_root_directive_moves_relative_paths(server_root, tmp_path):
    other = tmp_path / "other"
    (other / "conf").mkdir(parents=True)
    (other / "logs").mkdir()  # the error log's directory must exist
    (other / "modules").symlink_to(server_root.path / "modules")
    (other / "conf" / "in.conf").write_text(PROBE + "ProbeValue from-other-root\n")
    server_root.write_conf(f"ServerRoot {other}\nInclude conf/in.conf\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result
    assert probe_line(result) == "from-other-root"
    server_root.write_conf(f"ServerRoot {tmp_path}/absent\n", "y.conf")
    bad = server_root.velkord("-t", conf="y.conf")
    assert bad.returncode == 1
    assert "ServerRoot must be a valid directory" in bad.stderr


def test_directory_section_is_not_a_directive_yet_but_never_crashes(server_root):
    # Garbage of every kind ends in an error that names the file and line.
    path = server_root.write_conf("<\n</>\n>\n''\n\"\n${\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1
    assert f"of {path}" in result.stderr
