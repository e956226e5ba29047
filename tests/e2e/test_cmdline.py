"""velkord's command line: reports, usage, test mode and exit statuses."""
import re

import pytest

from conftest import BUILD_DIR, binary, run, assert_no_sanitizer_report, Result, NAMED


def build_setting(name, default):
    cache = BUILD_DIR / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    return default


SERVER_ROOT = build_setting("VK_SERVER_ROOT", "/usr/local/velkor.velkord.2.4.4")
BUILT_LINE = re.compile(r"^Server built:   [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d$")


def velkord(*args, env=None):
    result = Result(run([binary("velkord"), *args], env=env))
    assert_no_sanitizer_report(result.stderr)
    return result


def usage_lines(argv0):
    pad = " " * len(argv0)
    return [
        f"Usage: {argv0} [-D name] [-d directory] [-f file]",
        f"       {pad} [-C \"directive\"] [-c \"directive\"]",
        f"       {pad} [-k start|restart|graceful|graceful-stop|stop]",
        f"       {pad} [-v] [-V] [-h] [-l] [-L] [-t] [-T] [-S] [-X]",
        "Options:",
        "  -D name            : define a name for use in <IfDefine name> directives",
        "  -d directory       : specify an alternate initial ServerRoot",
        "  -f file            : specify an alternate ServerConfigFile",
        "  -C \"directive\"     : process directive before reading config files",
        "  -c \"directive\"     : process directive after reading config files",
        "  -e level           : show startup errors of level (see LogLevel)",
        "  -E file            : log startup errors to file",
        "  -v                 : show version number",
        "  -V                 : show compile settings",
        "  -h                 : list available command line options (this page)",
        "  -l                 : list compiled in modules",
        "  -L                 : list available configuration directives",
        "  -t -D DUMP_VHOSTS  : show parsed vhost settings",
        "  -t -D DUMP_RUN_CFG : show parsed run settings",
        "  -S                 : a synonym for -t -D DUMP_VHOSTS -D DUMP_RUN_CFG",
        "  -t -D DUMP_MODULES : show all loaded modules ",
        "  -M                 : a synonym for -t -D DUMP_MODULES",
        "  -t                 : run syntax check for config files",
        "  -T                 : start without DocumentRoot(s) check",
        "  -X                 : debug mode (only one worker, do not detach)",
    ]


def test_version():
    result = velkord("-v")
    assert result.returncode == 0
    assert result.stdout_lines[0] == "Server version: Velkor/2.4.4 (Unix)"
    assert BUILT_LINE.match(result.stdout_lines[1]), result.stdout_lines
    assert len(result.stdout_lines) == 2


def test_compile_settings():
    result = velkord("-V")
    assert result.returncode == 0
    lines = result.stdout_lines
    assert lines[0] == "Server version: Velkor/2.4.4 (Unix)"
    assert BUILT_LINE.match(lines[1])
    assert lines[2:] == [
        "Server's Module Magic Number: 20120211:11",
        "Server loaded:  VKR 1.4.2, VKR-UTIL 1.3.9",
        "Compiled using: VKR 1.4.2, VKR-UTIL 1.3.9",
        "Architecture:   64-bit",
        "Server MPM:     event",
        "  threaded:     yes (fixed thread count)",
        "    forked:     yes (variable process count)",
        "Server compiled with....",
        " -D VKR_HAS_SENDFILE",
        " -D VKR_HAS_MMAP",
        " -D VKR_HAVE_IPV6 (IPv4-mapped addresses enabled)",
        " -D VKR_USE_PROC_PTHREAD_SERIALIZE",
        " -D VKR_USE_PTHREAD_SERIALIZE",
        " -D SINGLE_LISTEN_UNSERIALIZED_ACCEPT",
        " -D VKR_HAS_OTHER_CHILD",
        " -D VK_HAVE_RELIABLE_PIPED_LOGS",
        " -D DYNAMIC_MODULE_LIMIT=256",
        f" -D VELKORD_ROOT=\"{SERVER_ROOT}\"",
        f" -D VKRUNAS_BIN=\"{SERVER_ROOT}/bin/vkrunas\"",
        " -D DEFAULT_PIDLOG=\"logs/velkord.pid\"",
        " -D DEFAULT_SCOREBOARD=\"logs/velkor_runtime_status\"",
        " -D DEFAULT_ERRORLOG=\"logs/error_log\"",
        " -D VK_TYPES_CONFIG_FILE=\"conf/mime.types\"",
        " -D SERVER_CONFIG_FILE=\"conf/velkord.conf\"",
    ]


def test_compiled_in_modules():
    result = velkord("-l")
    assert result.returncode == 0
    assert result.stdout_lines == ["Compiled in modules:", "  core.c", "  vov_ud.c",
                                   "  http_core.c", "  event.c"]


@pytest.mark.parametrize("args", [["-h"], ["-?"], ["-t", "stray"], ["-Z"], ["-f"],
                                  ["-e", "loud"]],
                         ids=["h", "question", "non-option", "unknown-option",
                              "missing-argument", "bad-level"])
def test_usage_exits_1(args):
    result = velkord(*args)
    assert result.returncode == 1
    lines = result.stderr_lines
    # An unknown option or a missing argument is named first by the parser.
    start = lines.index(usage_lines(binary("velkord"))[0])
    assert lines[start:] == usage_lines(binary("velkord"))
    assert result.stdout == ""


def test_shipped_configuration_passes(server_root):
    server_root.copy_shipped_conf()
    result = server_root.velkord("-t", conf=None)
    assert result.returncode == 0, result
    assert result.stderr_lines == ["Syntax OK"]


def test_dump_modules(server_root):
    server_root.copy_shipped_conf()
    expected = ["Loaded Modules:", " core_module (static)", " so_module (static)",
                " http_module (static)", " mpm_event_module (static)",
                " zir_uziza_module (shared)", " nem_ista_module (shared)",
                " kol_ora_module (shared)", " tav_orin_module (shared)",
                " mek_sata_module (shared)"]
    for args in (["-t", "-D", "DUMP_MODULES"], ["-M"], ["-D", "DUMP_MODULES"]):
        result = server_root.velkord(*args, conf=None)
        assert result.returncode == 0, result
        assert result.stdout_lines == expected
        # Dump mode is not a syntax check: no "Syntax OK".
        assert "Syntax OK" not in result.stderr


def test_dump_mode_survives_t(server_root):
    server_root.write_conf("")
    result = server_root.velkord("-S", "-t")
    assert result.returncode == 0
    assert "Syntax OK" not in result.stderr


def test_directive_listing(server_root):
    server_root.write_conf("")
    result = server_root.velkord("-L")
    assert result.returncode == 0
    lines = result.stdout_lines
    at = lines.index("LoadModule (vov_ud.c)")
    assert lines[at + 1:at + 3] == [
        "\ta module name and the name of a shared object file to load it from",
        "\tAllowed in *.conf only outside <Directory>, <Files>, <Location>, or <If>"]
    at = lines.index("<IfDefine (core.c)")
    assert lines[at + 2:at + 4] == [
        "\tAllowed in *.conf anywhere and in .htaccess",
        "\twhen AllowOverride isn't None"]


def test_startup_errors_to_file(server_root):
    server_root.write_conf("Bogus\n", "bad.conf")
    result = server_root.velkord("-E", "logs/startup.log", "-t", conf="bad.conf")
    assert result.returncode == 1
    assert "Bogus" not in result.stderr
    log = (server_root.path / "logs" / "startup.log").read_text()
    assert "Invalid command 'Bogus'" in log


def test_startup_level(server_root):
    # A reference to an undefined name warns; -e error hides the warning.
    server_root.write_conf("<IfDefine ${UNSET_IN_TEST}>\n</IfDefine>\n" + NAMED)
    warned = server_root.velkord("-t")
    assert "VQ00111: Config variable ${UNSET_IN_TEST} is not defined" in warned.stderr
    quiet = server_root.velkord("-e", "error", "-t")
    assert quiet.returncode == 0
    assert quiet.stderr_lines == ["Syntax OK"]


@pytest.mark.parametrize("args, status", [
    (["-k", "start", "-t"], 0),
    (["-t", "-k", "graceful-stop"], 0),
    (["-tkstop"], 0),
    (["-k", "stop", "-k", "stop", "-t"], 1),  # the second -k is left to the parser
    (["-k", "dance", "-t"], 1),
    (["-t", "--", "-k", "stop"], 1),  # after "--" nothing is an option
], ids=["start", "after-t", "grouped", "twice", "bad-action", "after-dashes"])
def test_k_option_is_taken_out_before_parsing(server_root, args, status):
    server_root.write_conf(NAMED)
    result = server_root.velkord(*args)
    assert result.returncode == status, result
    if status == 0:
        assert result.stderr_lines == ["Syntax OK"]
    else:
        assert "Usage:" in result.stderr
