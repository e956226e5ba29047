"""Configuration sections against the real binary: the errors `velkord -t`
stops with, and how the directory, location, file and if walks merge the
sections and override files into what a request gets."""
import pytest

SECURITY = "LoadModule zir_uziza_module modules/zir_uziza.so\n"

# (id, configuration after the first line, line of the error, message)
BAD_SECTIONS = [
    ("no-gt", "<Directory /tmp\n</Directory>\n", 2, "<Directory> directive missing closing '>'"),
    ("no-path", "<Directory>\n</Directory>\n", 2,
     "<Directory> directive requires additional arguments"),
    ("location-no-path", "<Location >\n</Location>\n", 2,
     "<Location> directive requires additional arguments"),
    ("tilde-no-pattern", "<Directory ~>\n</Directory>\n", 2,
     "<Directory ~ > block must specify a path"),
    ("bad-regex", "<DirectoryMatch \"(\">\n</DirectoryMatch>\n", 2, "Regex could not be compiled"),
    ("bad-location-regex", "<Location ~ \"[a\">\n</Location>\n", 2,
     "Regex could not be compiled"),
    ("bad-files-regex", "<FilesMatch \"*x\">\n</FilesMatch>\n", 2, "Regex could not be compiled"),
    ("two-paths", "<Directory /tmp /var>\n</Directory>\n", 2,
     "Multiple <Directory> arguments not (yet) supported."),
    ("two-conditions", "<If \"true\" \"false\">\n</If>\n", 2,
     "Multiple <If> arguments not supported."),
    ("files-in-location", "<Location /x>\n<Files a>\n</Files>\n</Location>\n", 3,
     "<Files> cannot occur within <Location> section"),
    ("location-in-directory", "<Directory /tmp>\n<Location /x>\n</Location>\n</Directory>\n", 3,
     "<Location not allowed here"),
    ("files-in-limit", "<Directory /tmp>\n<Limit GET>\n<Files a>\n</Files>\n</Limit>\n"
     "</Directory>\n", 4, "<Files> cannot occur within <Limit> or <LimitExcept> section"),
    ("if-in-limit", "<Directory /tmp>\n<Limit GET>\n<If \"true\">\n</If>\n</Limit>\n"
     "</Directory>\n", 4, "<If> cannot occur within <Limit> or <LimitExcept> section"),
    ("else-first", "<Else>\n</Else>\n", 2,
     "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same scope"),
    ("elseif-after-else", "<If \"true\">\n</If>\n<Else>\n</Else>\n<ElseIf \"true\">\n</ElseIf>\n",
     6, "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same scope"),
    ("else-argument", "<If \"true\">\n</If>\n<Else x>\n</Else>\n", 4,
     "<Else> does not take an argument"),
    ("if-no-condition", "<If>\n</If>\n", 2, "<If> directive requires additional arguments"),
    ("bad-condition", "<If \"1 -eq\">\n</If>\n", 2,
     "Cannot parse condition clause: syntax error, unexpected $end"),
    ("limit-at-server", "<Limit GET>\n</Limit>\n", 2, "<Limit not allowed here"),
    ("limit-trace", "<Directory /tmp>\n<Limit TRACE>\n</Limit>\n</Directory>\n", 3,
     "TRACE cannot be controlled by <Limit>, see TraceEnable"),
    ("limit-again", "<Directory /tmp>\n<Limit GET>\n<Limit GET>\n</Limit>\n</Limit>\n"
     "</Directory>\n", 4, "<Limit> directive specifies methods already excluded"),
    ("limit-except-all", "<Directory /tmp>\n<Limit GET>\n<LimitExcept GET>\n</LimitExcept>\n"
     "</Limit>\n</Directory>\n", 4, "<LimitExcept> directive excludes all methods"),
    ("error-in-body", "<Directory /tmp>\nOptions Sideways\n</Directory>\n", 3,
     "Illegal option Sideways"),
]


@pytest.mark.parametrize("text, line, message", [b[1:] for b in BAD_SECTIONS],
                         ids=[b[0] for b in BAD_SECTIONS])
def test_bad_sections_stop_the_configuration(server_root, text, line, message):
    path = server_root.write_conf(SECURITY + text, "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [f"VQ00526: Syntax error on line {line} of {path}:", message]


def test_good_sections_pass_the_check(server_root):
    server_root.write_conf(SECURITY + """
<Directory />
  Options FollowSymLinks
  <Files "*.txt">
    <If "%{QUERY_STRING} == 'a'">
    </If>
    <ElseIf "%{QUERY_STRING} == 'b'">
    </ElseIf>
    <Else>
    </Else>
  </Files>
  <Limit GET POST>
    <LimitExcept GET>
    </LimitExcept>
  </Limit>
  <LimitExcept TRACE PROPFIND2>
  </LimitExcept>
</Directory>
<DirectoryMatch "^/srv/[a-z]+">
</DirectoryMatch>
<Location ~ "^/a">
</Location>
<LocationMatch "^/b">
</LocationMatch>
<FilesMatch "\\.html$">
</FilesMatch>
""", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert (result.returncode, result.stderr) == (0, "Syntax OK\n"), result


def test_include_optional_of_a_missing_directory_reads_nothing(server_root):
    server_root.write_conf(SECURITY + "IncludeOptional /no/such/dir/*.conf\n", "opt.conf")
    result = server_root.velkord("-t", conf="opt.conf")
    assert (result.returncode, result.stderr) == (0, "Syntax OK\n"), result
    path = server_root.write_conf(SECURITY + "Include /no/such/dir/*.conf\n", "inc.conf")
    result = server_root.velkord("-t", conf="inc.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [
        f"velkord: Syntax error on line 2 of {path}: Could not open config directory "
        "/no/such/dir: No such file or directory"]
