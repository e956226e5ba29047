"""The error log through the real binary: the default line layout and
ErrorLogFormat layouts, filtering by LogLevel with per-module levels, the
targets (file, log program, syslog) and the checks made before the logs
open.

Lines come from the configuration itself (LogLevel reports each setting at
trace3) and from the log probe module (tests/modules/mod_logprobe.cpp),
which logs chosen messages from post_config, after the logs are open: of a
running server's log the tests look at the probe's lines."""
import re
import socket

import pytest

from conftest import free_port, wait_until, NAMED

SECURITY = "LoadModule zir_uziza_module modules/zir_uziza.so\n"
LOGPROBE = "LoadModule logprobe_module modules/mod_logprobe.so\n"
TIME = r"\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2}\.\d{6} \d{4}\]"
PID = r"\[pid \d+:tid \d+\]"
ALL_TO = "Setting LogLevel for all modules to {}"
CORE_TO = "Setting LogLevel for module core to {}"


def default_line(module, level, text, position=False):
    where = r"\S+\.cpp\(\d+\): " if position else ""
    return TIME + rf" \[{module}:{level}\] " + PID + " " + where + re.escape(text)


SEARCH = ("trace6", "Cannot find module 'core', trying 'core_module'")


@pytest.mark.parametrize("levels, shown", [
    ("trace3", [("trace3", ALL_TO.format("trace3"))]),
    ("trace2", []),
    ("warn core:trace3", [("trace3", CORE_TO.format("trace3"))]),
    ("trace3 core:warn", [("trace3", ALL_TO.format("trace3"))]),
    ("trace8 core:trace2", [("trace3", ALL_TO.format("trace8")), SEARCH]),
    ("trace2 core:trace8", [("trace3", CORE_TO.format("trace8"))]),
], ids=["level", "too-quiet", "module-louder", "module-quieter", "module-after", "module-only"])
def test_loglevel_filters_per_module(server_root, levels, shown):
    # Each LogLevel word is reported at trace3 once it took effect; the
    # search for a module named without "_module" is reported at trace6.
    server_root.write_conf(f"LogLevel {levels}\n" + NAMED)
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    lines = result.stderr_lines
    assert lines[-1] == "Syntax OK"
    assert len(lines) - 1 == len(shown), lines
    for line, (level, text) in zip(lines, shown):
        # Messages at debug and more verbose name their source position.
        assert re.fullmatch(default_line("core", level, text, position=True), line), line


def test_error_log_format_layout(server_root):
    server_root.write_conf('ErrorLogFormat "%{cu}t %-v [%m:%l] %M"\nLogLevel trace3\n' + NAMED)
    result = server_root.velkord("-t")
    assert result.returncode == 0, result
    compact = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}"
    # Start-up messages have no server: %v is empty and %-v prints a dash.
    assert re.fullmatch(compact + r" - \[core:trace3\] " + re.escape(ALL_TO.format("trace3")),
                        result.stderr_lines[0]), result
    assert result.stderr_lines[1:] == ["Syntax OK"]


def run_with_probe(running_server, config, *messages, marker):
    """Start a server whose probe logs the messages, stop it once both
    readings of the configuration logged them, and return the log lines
    that hold marker (the probe's, not the server's own)."""
    probes = "".join(f"LogProbe {m}\n" for m in messages)
    server = running_server(LOGPROBE + config + probes)
    wait_until(lambda: server.log_text().count(marker) >= 2, what="the probe's lines")
    server.stop()
    return [line for line in server.log_text().splitlines() if marker in line]


def test_messages_of_a_running_server_go_to_the_log_file(running_server):
    lines = run_with_probe(running_server, "LogLevel warn\n", 'error "disk full" 28', "warn plain",
                           "info hidden", marker="[logprobe:")
    # The configuration is read twice at start (check, then the first
    # generation): every message comes once per reading.
    expected = [default_line("logprobe", "error", "(28)No space left on device: disk full"),
                default_line("logprobe", "warn", "plain")] * 2
    assert len(lines) == len(expected), lines
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), line


def test_notice_always_reaches_a_log_file(running_server):
    lines = run_with_probe(running_server, "LogLevel crit\n", 'notice "always here"',
                           'error "not here"', marker="[logprobe:")
    assert len(lines) == 2 and all(re.fullmatch(default_line("logprobe", "notice", "always here"), l)
                                   for l in lines), lines


def test_fields_of_a_format_come_and_go(running_server):
    # The example layout: the source position only for debug and more
    # verbose messages, the status only when there is one, the client and
    # referer fields vanish without a request.
    fmt = r'"[%l] %7F: %E: [client\ %a] %M% ,\ referer:\ %{Referer}i"'
    lines = run_with_probe(running_server, f"ErrorLogFormat {fmt}\nLogLevel debug\n",
                           'error "disk full mark"', 'debug "detail mark"', marker=" mark")
    assert lines[0] == "[error] disk full mark", lines
    assert re.fullmatch(r"\[debug\] mod_logprobe\.cpp\(\d+\): detail mark", lines[1]), lines


def test_message_text_is_escaped(running_server):
    # A configured text cannot add lines or control characters to the log.
    lines = run_with_probe(running_server, 'ErrorLogFormat "%M"\n', '"error" "a\tb\\\\c\x7f"',
                           marker="a\\tb")
    assert lines[0] == "a\\tb\\\\c\\x7f", lines


# The start of a request, and the message it logs.
REQUEST_TEXT = [
    (b"G\x16ET\x01 /x HTTP/1.1\r\n",
     r"VQ00135: Invalid method in request G\x16ET\x01 /x HTTP/1.1"),
    (b"\x16\x03\x01 /x HTTP/1.1\r\n",
     r"VQ00134: Invalid method in request \x16\x03\x01 /x HTTP/1.1 - possible attempt to "
     "establish SSL connection on non-SSL port"),
    (b'M\\"\x1b\x7f\xe9 /x HTTP/1.1\r\n',
     r'VQ00135: Invalid method in request M\\"\x1b\x7f\xe9 /x HTTP/1.1'),
    (b"GET /a\x01b HTTP/1.1\r\n",
     r"VQ03100: request failed: control characters in the request line: GET /a\x01b HTTP/1.1"),
    (b"GET /x HTTP/1.1\r\nNo\x7fcolon\r\n",
     r"VQ00564: Request header field is missing ':' separator: No\x7fcolon"),
    (b"GET /x HTTP/1.1\r\nBad\x01Name: v\r\n",
     r"VQ03101: Request header field name is malformed: Bad\x01Name"),
]


def test_request_text_is_escaped_once(running_server):
    # Text from the request reaches the log writer as the client sent it:
    # the writer's escaping is the only one.
    server = running_server('ErrorLogFormat "%M"\n')
    for head, _ in REQUEST_TEXT:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(head + b"Host: x\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
    ids = tuple({message.split(" ", 1)[0] for _, message in REQUEST_TEXT})

    def logged():
        lines = [l for l in server.log_text().splitlines() if l.startswith(ids)]
        return lines if len(lines) >= len(REQUEST_TEXT) else None

    assert wait_until(logged, what="a line per request") == [m for _, m in REQUEST_TEXT]


@pytest.mark.parametrize("target", [
    "|/bin/sh -c 'cat >> logs/piped.log'",
    "|$cat >> logs/piped.log",
], ids=["program", "shell"])
def test_log_program_receives_the_lines(server_root, running_server, target):
    port = free_port()
    server = running_server(port=port, conf=SECURITY + LOGPROBE + f"Listen 127.0.0.1:{port}\n"
                            f'ErrorLog "{target}"\nErrorLogFormat "%M"\n'
                            'LogProbe error "through the pipe"\n')
    piped = server_root.path / "logs" / "piped.log"
    wait_until(lambda: piped.exists() and "through the pipe\n" in piped.read_text(),
               what="the line in the program's file")
    server.stop()
    assert not (server_root.path / "logs" / "error_log").exists()


def test_log_program_that_cannot_start(server_root):
    server_root.write_conf(SECURITY + f"Listen 127.0.0.1:{free_port()}\n"
                           'ErrorLog "|/no/such/program"\n')
    result = server_root.velkord()
    assert result.returncode == 1
    lines = result.stderr_lines
    assert "VQ00089: Couldn't start ErrorLog process '/no/such/program'." in lines[-2], lines
    assert lines[-1] == "VQ00015: Unable to open logs"


def test_syslog_leaves_standard_error_on_the_null_device(server_root):
    # Without the security module the start fails after the logs opened:
    # the failure goes to syslog and to standard error, which is now the
    # null device, and no log file is made.
    server_root.write_conf(f"Listen 127.0.0.1:{free_port()}\nErrorLog syslog:local3\n" + NAMED)
    assert server_root.velkord("-t").stderr_lines == ["Syntax OK"]
    result = server_root.velkord()
    assert result.returncode == 1
    assert result.stderr == ""
    assert not (server_root.path / "logs" / "error_log").exists()


@pytest.mark.parametrize("error_log, directory, reason", [
    ("missing/error_log", "missing/", "(2)No such file or directory"),
    ("conf/velkord.conf/error_log", "conf/velkord.conf/", "(20)Not a directory"),
], ids=["missing", "not-a-directory"])
def test_error_log_directory_must_exist(server_root, error_log, directory, reason):
    server_root.write_conf(f"ErrorLog {error_log}\n" + NAMED)
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert result.stderr_lines == [
        f"{reason}: VQ02291: Cannot access directory '{server_root.path}/{directory}' for main "
        "error log",
        "VQ00014: Configuration check failed"]


@pytest.mark.parametrize("args, message", [
    ('"%+{Referer}i %M"', "The '+' flag cannot be used in the main error log format"),
    ('"[%l]"', "main ErrorLogFormat must contain message format string '%M'"),
    ('"%Q %M"', "Unrecognized error log format directive %Q"),
    ('"%{Referer %M"', "Ran off end of error log format parsing args to some directive"),
    ('"%16l %M"', "The specified loglevel modifier is out of range"),
    ('request "%M"', "%M cannot be used in once-per-request or once-per-connection formats"),
    ('connection "%7a"', "The loglevel cannot be used as a condition in once-per-request or "
                         "once-per-connection formats"),
    ('session "%a"', "ErrorLogFormat type must be one of request, connection"),
], ids=["plus-in-main", "no-message", "unknown-letter", "open-brace", "level-range",
        "message-in-request", "level-in-connection", "bad-type"])
def test_bad_formats(server_root, args, message):
    path = server_root.write_conf(f"ErrorLogFormat {args}\n")
    result = server_root.velkord("-t")
    assert result.returncode == 1
    assert result.stderr_lines == [f"VQ00526: Syntax error on line 1 of {path}:", message]
