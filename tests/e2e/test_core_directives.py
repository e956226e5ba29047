"""The core's directives and the system security module through the real
binary: valid values pass `velkord -t`, each bad value fails with its
message and line, warnings are logged, `-L` lists every directive as
administrators read it, and the server refuses to start without a module
that drops the children's privileges.

Sections (<Directory> and the like) are not read yet, so the directives
that only live in sections (AllowOverride, AllowOverrideList) are exercised
by the unit tests of the core configuration."""
import grp
import os
import pwd
import re

import pytest

from conftest import free_port, NAMED

SECURITY = "LoadModule zir_uziza_module modules/zir_uziza.so\n"
LOGPROBE = "LoadModule logprobe_module modules/mod_logprobe.so\n"
TIME = r"\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2}\.\d{6} \d{4}\]"
PREFIX = TIME + r" \[core:(\w+)\] \[pid \d+:tid \d+\] "

EVERY_DIRECTIVE = """\
AddDefaultCharset utf-8
AcceptPathInfo default
Define NAME value
UnDefine NAME
AccessFileName .htaccess .acl
DocumentRoot htdocs
ErrorDocument 404 "Not here, sorry"
ErrorDocument 500 /errors/500.html
ErrorDocument 503 http://status.example.com/
ErrorDocument 403 default
Options -Indexes +FollowSymLinks
DefaultType none
FileETag MTime Size
EnableMMAP off
EnableSendfile on
Protocol HTTP
AcceptFilter http none
HostnameLookups double
ServerAdmin admin@example.com
ServerName https://www.example.com:8443
ServerSignature EMail
ServerRoot {root}
DefaultRuntimeDir logs
ErrorLog logs/error_log
ErrorLogFormat "[%{{cu}}t] [%-m:%l] %7F: %E: %M"
ErrorLogFormat connection "[%{{c}}L] %a %A"
ErrorLogFormat request "[%L] %k %{{User-Agent}}i"
Timeout 30
ContentDigest off
UseCanonicalName dns
UseCanonicalPhysicalPort on
Include conf/empty.conf
IncludeOptional conf/*.missing
LogLevel notice core:warn so_module:error
ServerTokens Prod
LimitRequestLine 4096
LimitRequestFieldsize 4096
LimitRequestFields 50
LimitRequestBody 1048576
LimitXMLRequestBody 0
MaxRanges unlimited
MaxRangeOverlaps none
MaxRangeReversals 10
RLimitCPU max
RLimitMEM max
LimitInternalRecursion 10 20
ForceType text/plain
SetHandler default-handler
SetOutputFilter INCLUDES;DEFLATE
SetInputFilter DEFLATE
AllowEncodedSlashes NoDecode
TraceEnable extended
User nobody
"""


def test_every_core_directive_with_valid_values(server_root):
    server_root.write("conf/empty.conf", "")
    server_root.write_conf(SECURITY + EVERY_DIRECTIVE.format(root=server_root.path))
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    assert result.stderr_lines == ["Syntax OK"]


BAD = [
    ("AddDefaultCharset", "AcceptPathInfo maybe", "AcceptPathInfo must be set to on, off or default"),
    ("Error", "Error", "The Error directive was used with no message."),
    ("Error quoted", "Error \"Stop right here\"", "Stop right here"),
    ("Error single", "Error 'Not this one'", "Not this one"),
    ("AccessFileName", "AccessFileName", "AccessFileName requires at least one argument"),
    ("DocumentRoot", "DocumentRoot no/such/dir", "DocumentRoot must be a directory"),
    ("ErrorDocument code", "ErrorDocument 999 /x.html", "Unsupported HTTP response code 999"),
    ("ErrorDocument word", "ErrorDocument oops /x.html", "Unsupported HTTP response code oops"),
    ("ErrorDocument 418", "ErrorDocument 418 /tea.html", "Unsupported HTTP response code 418"),
    ("AllowOverride", "AllowOverride None", "AllowOverride not allowed here"),
    ("Options mixed", "Options -Indexes FollowSymLinks",
     "Either all Options must start with + or -, or no Option may."),
    ("Options mixed back", "Options Indexes +FollowSymLinks",
     "Either all Options must start with + or -, or no Option may."),
    ("Options unknown", "Options Indexes Everything", "Illegal option Everything"),
    ("Options None later", "Options Indexes None", "'Options None' must be the first Option given."),
    ("Options All later", "Options Indexes All", "'Options All' must be the first option given."),
    ("Options +None", "Options +None", "You may not use 'Options +None' or 'Options -None'."),
    ("Options -All", "Options -All", "You may not use 'Options +All' or 'Options -All'."),
    ("FileETag unknown", "FileETag MTime Colour", "Unknown keyword 'Colour' for FileETag directive"),
    ("FileETag +All", "FileETag +All", "FileETag keyword 'All' cannot be used with '+' or '-'"),
    ("EnableMMAP", "EnableMMAP sometimes", "parameter must be 'on' or 'off'"),
    ("EnableSendfile", "EnableSendfile 1", "parameter must be 'on' or 'off'"),
    ("AcceptFilter", "AcceptFilter http", "AcceptFilter takes two arguments, "
     "Set the Accept Filter to use for a protocol"),
    ("Port", "Port 80", "Port was replaced with Listen in Velkor 2.0"),
    ("HostnameLookups", "HostnameLookups triple",
     "parameter must be 'on', 'off', or 'double'"),
    ("ServerName wildcard", "ServerName *.example.com",
     "Invalid ServerName \"*.example.com\" use ServerAlias to set multiple server names."),
    ("ServerName port 0", "ServerName www.example.com:0",
     "The port number \"www.example.com:0\" is outside the appropriate range (i.e., 1..65535)."),
    ("ServerName port 70000", "ServerName http://www.example.com:70000",
     "The port number \"www.example.com:70000\" is outside the appropriate range (i.e., 1..65535)."),
    ("ServerName port text", "ServerName www.example.com:http",
     "The port number \"www.example.com:http\" is outside the appropriate range (i.e., 1..65535)."),
    ("ServerName missing", "ServerName",
     "ServerName takes one argument, The hostname and port of the server"),
    ("ServerSignature", "ServerSignature loud", "ServerSignature: use one of: off | on | email"),
    ("Timeout", "Timeout soon", "Timeout \"soon\" must be a non-negative number of seconds"),
    ("ContentDigest", "ContentDigest yes", "ContentDigest must be On or Off"),
    ("UseCanonicalName", "UseCanonicalName maybe", "parameter must be 'on', 'off', or 'dns'"),
    ("UseCanonicalPhysicalPort", "UseCanonicalPhysicalPort dns", "parameter must be 'on' or 'off'"),
    ("LogLevel word", "LogLevel loud",
     "Log level keyword must be one of emerg/alert/crit/error/warn/notice/info/debug/"
     "trace1/.../trace8"),
    ("LogLevel module empty", "LogLevel core:", "Module specifier 'core' must be followed by a "
     "log level keyword"),
    ("LogLevel module level", "LogLevel core:loud",
     "core:loud: Log level keyword must be one of emerg/alert/crit/error/warn/notice/info/debug/"
     "trace1/.../trace8"),
    ("LogLevel module", "LogLevel nosuch:debug", "Cannot find module nosuch"),
    ("ServerTokens", "ServerTokens Everything",
     "ServerTokens takes 1 argument, 'Prod', 'Major', 'Minor', 'Min', 'OS', or 'Full'"),
    ("LimitRequestLine", "LimitRequestLine -1",
     "LimitRequestLine \"-1\" must be a non-negative integer"),
    ("LimitRequestFieldsize", "LimitRequestFieldsize big",
     "LimitRequestFieldsize \"big\" must be a non-negative integer"),
    ("LimitRequestFields", "LimitRequestFields -5",
     "LimitRequestFields \"-5\" must be a non-negative integer (0 = no limit)"),
    ("LimitRequestBody text", "LimitRequestBody lots", "LimitRequestBody argument is not parsable."),
    ("LimitRequestBody tail", "LimitRequestBody 10k", "LimitRequestBody requires a non-negative integer."),
    ("LimitRequestBody negative", "LimitRequestBody -1",
     "LimitRequestBody requires a non-negative integer."),
    ("LimitRequestBody huge", "LimitRequestBody 99999999999999999999",
     "LimitRequestBody argument is not parsable."),
    ("LimitXMLRequestBody", "LimitXMLRequestBody -1",
     "LimitXMLRequestBody requires a non-negative integer."),
    ("MaxRanges", "MaxRanges 0", "MaxRanges requires 'none', 'default', 'unlimited' or a positive integer"),
    ("MaxRangeOverlaps", "MaxRangeOverlaps many",
     "MaxRangeOverlaps requires 'none', 'default', 'unlimited' or a positive integer"),
    ("MaxRangeReversals", "MaxRangeReversals -3",
     "MaxRangeReversals requires 'none', 'default', 'unlimited' or a positive integer"),
    ("RLimitCPU", "RLimitCPU lots", "RLimitCPU: the soft limit must be 'max' or a non-negative integer, "
     "not \"lots\""),
    ("RLimitMEM order", "RLimitMEM 2000000 1000000", "RLimitMEM: the soft limit is above the hard limit"),
    ("LimitInternalRecursion", "LimitInternalRecursion 0",
     "The recursion limit must be greater than zero."),
    ("LimitInternalRecursion second", "LimitInternalRecursion 10 -1",
     "The recursion limit must be greater than zero."),
    ("LimitInternalRecursion text", "LimitInternalRecursion deep",
     "LimitInternalRecursion requires a positive integer, not \"deep\""),
    ("AllowEncodedSlashes", "AllowEncodedSlashes sometimes",
     "AllowEncodedSlashes must be On, Off, or NoDecode"),
    ("TraceEnable", "TraceEnable maybe", "TraceEnable must be one of 'on', 'off', or 'extended'"),
    ("User unknown", "User nosuchuser_vk", "User: unknown user name \"nosuchuser_vk\""),
    ("User id", "User #12x", "User: \"#12x\" is not a numeric user id (\"#\" and digits)"),
    ("Group unknown", "Group nosuchgroup_vk", "Group: unknown group name \"nosuchgroup_vk\""),
    ("Group id", "Group #", "Group: \"#\" is not a numeric group id (\"#\" and digits)"),
]


@pytest.mark.parametrize("line, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_values_fail_with_message_and_line(server_root, line, message):
    path = server_root.write_conf(SECURITY + "Timeout 30\n" + line + "\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [f"VQ00526: Syntax error on line 3 of {path}:", message]


@pytest.mark.parametrize("line, message", [
    ("ServerRoot /no/such/root", "ServerRoot must be a valid directory"),
    ("DefaultRuntimeDir no/such",
     "DefaultRuntimeDir must be a valid directory, absolute or relative to ServerRoot"),
], ids=["ServerRoot", "DefaultRuntimeDir"])
def test_bad_values_of_directives_read_at_once(server_root, line, message):
    # These act while the file is read, so the reader reports them.
    path = server_root.write_conf("Timeout 30\n" + line + "\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 1, result
    assert result.stderr_lines == [f"velkord: Syntax error on line 2 of {path}: {message}"]


def test_warnings_do_not_stop_the_check(server_root):
    path = server_root.write_conf("DefaultType text/html\nErrorDocument 401 http://x.example/\n"
                                  "RLimitNPROC 10\nLimitInternalRecursion 3\n" + NAMED, "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.returncode == 0, result
    lines = result.stderr_lines
    expected = [("warn", f"VQ00117: Ignoring deprecated use of DefaultType in line 1 of {path}."),
                ("notice", "VQ00113: cannot use a full URL in a 401 ErrorDocument directive --- "
                           "ignoring!"),
                ("error", "VQ00118: RLimitNPROC not supported on this platform"),
                ("warn", "VQ00119: Limiting internal redirects to very low numbers may cause "
                         "normal requests to fail.")]
    assert len(lines) == len(expected) + 1 and lines[-1] == "Syntax OK", lines
    for line, (level, text) in zip(lines, expected):
        match = re.fullmatch(PREFIX + re.escape(text), line)
        assert match and match.group(1) == level, line


def test_useless_allow_override_list_words_are_dropped_not_fatal(server_root):
    # Inside a section AllowOverrideList logs unknown names; at server level
    # the directive is simply not allowed.
    path = server_root.write_conf("AllowOverrideList Options\n", "x.conf")
    result = server_root.velkord("-t", conf="x.conf")
    assert result.stderr_lines == [f"VQ00526: Syntax error on line 1 of {path}:",
                                   "AllowOverrideList not allowed here"]


def listing(result):
    """-L output as {directive (module): [lines below it]} in order."""
    blocks = []
    for line in result.stdout_lines:
        if line.startswith("\t"):
            blocks[-1][1].append(line)
        else:
            blocks.append((line, []))
    return blocks


CORE_ORDER = [
    "<Directory", "<Location", "<VirtualHost", "<Files", "<Limit", "<LimitExcept", "<IfModule",
    "<IfDefine", "<DirectoryMatch", "<LocationMatch", "<FilesMatch", "AddDefaultCharset",
    "AcceptPathInfo", "Define", "UnDefine", "Error", "<If", "<ElseIf", "<Else", "AccessFileName",
    "DocumentRoot", "ErrorDocument", "AllowOverride", "AllowOverrideList", "Options",
    "DefaultType", "FileETag", "EnableMMAP", "EnableSendfile", "Protocol", "AcceptFilter", "Port",
    "HostnameLookups", "ServerAdmin", "ServerName", "ServerSignature", "ServerRoot",
    "DefaultRuntimeDir", "ErrorLog", "ErrorLogFormat", "ServerAlias", "ServerPath", "Timeout",
    "ContentDigest", "UseCanonicalName", "UseCanonicalPhysicalPort", "Include", "IncludeOptional",
    "LogLevel", "NameVirtualHost",
    "ServerTokens", "LimitRequestLine", "LimitRequestFieldsize", "LimitRequestFields",
    "LimitRequestBody", "LimitXMLRequestBody", "Mutex", "MaxRanges", "MaxRangeOverlaps",
    "MaxRangeReversals", "RLimitCPU", "RLimitMEM", "RLimitNPROC", "LimitInternalRecursion",
    "ForceType", "SetHandler", "SetOutputFilter", "SetInputFilter", "AllowEncodedSlashes",
    "ScoreBoardFile", "ExtendedStatus", "SeeRequestTail", "PidFile", "MaxRequestsPerChild",
    "MaxConnectionsPerChild", "CoreDumpDirectory", "MaxMemFree", "ThreadStackSize", "TraceEnable"]

ALLOWED = re.compile(r"\tAllowed in \*\.conf (anywhere|only outside <Directory>, <Files>, "
                     r"<Location>, or <If>|only inside <Directory>, <Files>, <Location>, or <If>)"
                     r"( \[no per-dir config\])?( and in \.htaccess)?")
WHEN = re.compile(r"\twhen AllowOverride( isn't None| includes (AuthConfig|Limit|Options|FileInfo|"
                  r"Indexes)( or (AuthConfig|Limit|Options|FileInfo|Indexes))*)")


def test_directive_listing(server_root):
    server_root.write_conf(SECURITY + NAMED)
    result = server_root.velkord("-L")
    assert result.returncode == 0, result
    blocks = listing(result)
    core = [head[:-len(" (core.c)")] for head, _ in blocks if head.endswith(" (core.c)")]
    assert core == CORE_ORDER
    for head, body in blocks:
        assert re.fullmatch(r"\S+ \(\S+\.c\)", head), head
        # usage, the allowed line, and for override files the group line
        allowed = [i for i, l in enumerate(body) if l.startswith("\tAllowed in")]
        assert len(allowed) == 1 and allowed[0] in (0, 1), (head, body)
        m = ALLOWED.fullmatch(body[allowed[0]])
        assert m, (head, body)
        rest = body[allowed[0] + 1:]
        assert len(rest) == (1 if m.group(3) else 0), (head, body)
        if rest:
            assert WHEN.fullmatch(rest[0]), (head, body)
    entries = dict(blocks)
    assert entries["Options (core.c)"] == [
        "\tSet a number of attributes for a given directory",
        "\tAllowed in *.conf anywhere and in .htaccess",
        "\twhen AllowOverride includes Options"]
    assert entries["AllowOverride (core.c)"] == [
        "\tControls what groups of directives can be configured by per-directory config files",
        "\tAllowed in *.conf only inside <Directory>, <Files>, <Location>, or <If>"]
    assert entries["ServerName (core.c)"] == [
        "\tThe hostname and port of the server",
        "\tAllowed in *.conf only outside <Directory>, <Files>, <Location>, or <If>"]
    assert entries["HostnameLookups (core.c)"][1] == "\tAllowed in *.conf anywhere"
    assert entries["LimitRequestBody (core.c)"][1:] == [
        "\tAllowed in *.conf anywhere and in .htaccess", "\twhen AllowOverride isn't None"]
    assert entries["ErrorDocument (core.c)"][1:] == [
        "\tAllowed in *.conf anywhere and in .htaccess", "\twhen AllowOverride includes FileInfo"]
    assert entries["User (zir_uziza.c)"] == [
        "\tThe user the children run as: a name, or '#' and a user id",
        "\tAllowed in *.conf only outside <Directory>, <Files>, <Location>, or <If>"]


def test_start_without_the_security_module_fails(server_root):
    server_root.write_conf(f"Listen 127.0.0.1:{free_port()}\nLogLevel warn\n" + NAMED)
    result = server_root.velkord()
    assert result.returncode == 1, result
    # From the opening of the logs on, standard error is the error log.
    assert result.stderr == ""
    lines = (server_root.path / "logs" / "error_log").read_text().splitlines()
    match = re.fullmatch(PREFIX + re.escape(
        "VQ00136: Server MUST relinquish startup privileges before accepting connections.  "
        "Please ensure zir_uziza or other system security module is loaded."), lines[0])
    assert match and match.group(1) == "crit", lines
    assert lines[1:] == ["VQ00016: Configuration Failed"]


def test_start_with_the_security_module(running_server):
    server = running_server()
    server.wait_children(3)
    assert "VQ00136" not in server.log_text()
    server.stop()


# ---- the identity of the children ----

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="switching identity needs root")


def expected_identity(user, group=None):
    entry = pwd.getpwnam(user)
    gid = grp.getgrnam(group).gr_gid if group else entry.pw_gid
    return {"rv": "0", "uid": str(entry.pw_uid), "euid": str(entry.pw_uid), "gid": str(gid),
            "egid": str(gid), "groups": sorted(os.getgrouplist(user, gid))}


def child_identity(server_root, config):
    server_root.write_conf(SECURITY + LOGPROBE + "LogProbeIdentity\n" + config, "id.conf")
    result = server_root.velkord("-t", conf="id.conf")
    assert result.returncode == 0, result
    line = [l for l in result.stdout_lines if l.startswith("rv=")]
    assert len(line) == 1, result
    fields = dict(f.split("=", 1) for f in line[0].split())
    fields["groups"] = sorted(int(g) for g in fields["groups"].split(",") if g)
    return fields


def default_group():
    for name in ("nogroup", "nobody"):
        try:
            grp.getgrnam(name)
            return name
        except KeyError:
            pass
    pytest.skip("no nogroup or nobody group")


@needs_root
@pytest.mark.parametrize("config, user, group", [
    ("", "nobody", None),
    ("User nobody\n", "nobody", "<user>"),
    ("User daemon\nGroup nogroup\n", "daemon", "nogroup"),
    ("User #1\n", "daemon", "<user>"),
], ids=["default", "user-only", "user-and-group", "numeric"])
def test_children_switch_identity_as_root(server_root, config, user, group):
    if group is None:
        group = default_group()
    elif group == "<user>":
        group = None
    try:
        expected = expected_identity(user, group)
    except KeyError:
        pytest.skip(f"no {user} on this system")
    assert child_identity(server_root, config) == expected


@needs_root
def test_root_is_refused_as_user(server_root):
    server_root.write_conf(SECURITY + "User root\n" + NAMED)
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert result.stderr_lines == [
        "VQ10003: User root has uid 0: the children would serve requests as root; choose an "
        "unprivileged user",
        "VQ00014: Configuration check failed"]


@pytest.mark.skipif(os.geteuid() == 0, reason="checks the identity of an unprivileged start")
def test_children_keep_the_identity_of_an_unprivileged_start(server_root):
    fields = child_identity(server_root, "User nobody\n")
    assert fields["uid"] == str(os.getuid()) and fields["gid"] == str(os.getgid())


def test_run_time_report(server_root):
    server_root.write_conf("DocumentRoot htdocs\nErrorLog logs/main.log\nDefine FROM_FILE yes\n"
                           "Define BARE\n")
    result = server_root.velkord("-t", "-D", "DUMP_RUN_CFG", "-D", "CLI")
    assert result.returncode == 0, result
    root = server_root.path
    assert result.stdout_lines == [
        f'ServerRoot: "{root}"', f'Main DocumentRoot: "{root}/htdocs"',
        f'Main ErrorLog: "{root}/logs/main.log"',
        f'Mutex default: dir="{root}/logs/" mechanism=default ',
        f'PidFile: "{root}/logs/velkord.pid"', "Define: DUMP_RUN_CFG", "Define: CLI",
        "Define: FROM_FILE=yes", "Define: BARE"]
    server_root.write_conf("ErrorLog syslog:daemon\n", "s.conf")
    result = server_root.velkord("-S", conf="s.conf")
    assert 'Main ErrorLog: "syslog:daemon"' in result.stdout_lines
