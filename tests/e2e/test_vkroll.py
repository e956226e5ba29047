"""vkroll, the log rotation filter, fed through its standard input.

Time rotation is checked with the shortest intervals the tool takes and
waits that poll for the files; size rotation with byte-sized limits.
"""
import os
import resource
import signal
import subprocess
import time

import pytest

from conftest import binary


def sanitizer_clean(stderr):
    text = stderr.decode(errors="replace")
    assert "ERROR: AddressSanitizer" not in text, text
    assert "runtime error:" not in text, text


def wait_for(condition, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.01)
    pytest.fail(f"timed out waiting for {what}")


def wait_next_second():
    """Wait until the wall clock enters a new second."""
    start = int(time.time())
    wait_for(lambda: int(time.time()) > start, timeout=2.0, what="the next second")


class Roller:
    """A running vkroll with its input held open."""

    def __init__(self, args, cwd, env=None, preexec_fn=None):
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=1")
        full_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([binary("vkroll")] + args, cwd=cwd, env=full_env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        sanitizer_clean(err)
        return self.proc.returncode, out, err


def run_roll(args, cwd, data=b""):
    proc = subprocess.run([binary("vkroll")] + args, cwd=cwd, input=data, capture_output=True,
                          timeout=30)
    sanitizer_clean(proc.stderr)
    return proc


def logs(directory, prefix="log."):
    return sorted(n for n in os.listdir(directory) if n.startswith(prefix))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_content(path, expected):
    wait_for(lambda: os.path.exists(path) and read(path) == expected, what=f"{path} content")


USAGE_TAIL = """\
Add this:

TransferLog "|{p} /some/where 86400"

or 

TransferLog "|{p} /some/where 5M"

to velkord.conf. By default, the generated name will be
<logfile>.nnnn where nnnn is the system time at which the log
nominally starts (N.B. if using a rotation time, the time will
always be a multiple of the rotation time, so you can synchronize
cron scripts with it). If <logfile> contains strftime conversion
specifications, those will be used instead. At the end of each
rotation time or when the file size is reached a new log is
started.

Options:
  -v       Verbose operation. Messages are written to stderr.
  -l       Base rotation on local time instead of UTC.
  -L path  Create hard link from current log to specified path.
  -p prog  Run specified program after opening a new log file. See below.
  -f       Force opening of log on program start.
  -t       Truncate logfile instead of rotating, tail friendly.
  -e       Echo log to stdout for further processing.
  -c       Create log even if it is empty.

The program is invoked as "[prog] <curfile> [<prevfile>]"
where <curfile> is the filename of the newly opened logfile, and
<prevfile>, if given, is the filename of the previously used logfile.

"""


def test_usage_text(tmp_path):
    p = binary("vkroll")
    proc = run_roll(["log"], tmp_path)
    assert proc.returncode == 1
    expected = ("Incorrect number of arguments\n"
                f"Usage: {p} [-v] [-l] [-L linkname] [-p prog] [-f] [-t] [-e] [-c] <logfile> "
                "{<rotation time in seconds>|<rotation size>(B|K|M|G)} "
                "[offset minutes from UTC]\n\n" + USAGE_TAIL.format(p=p))
    assert proc.stderr.decode() == expected


@pytest.mark.parametrize("args,message", [
    (["log"], "Incorrect number of arguments"),
    (["log", "60", "5M", "60", "1"], "Incorrect number of arguments"),
    (["log", "5M", "6M"], "Rotation size parameter allowed only once"),
    (["log", "60", "120", "5M"], "Rotation time parameter allowed only once"),
    (["log", "5MX"], "Invalid rotation size parameter"),
    (["log", "0K"], "Invalid rotation size parameter"),
    (["log", "-5M"], "Invalid rotation size parameter"),
    (["log", "99999999999999999999G"], "Invalid rotation size parameter"),
    (["log", "0"], "Invalid rotation time parameter"),
    (["log", "-60"], "Invalid rotation time parameter"),
    (["log", "sixty"], "Invalid rotation time parameter"),
    (["-l", "log", "60", "60"], "UTC offset parameter is not valid with -l"),
    (["log", "60", "east"], "Invalid UTC offset parameter"),
    (["log", "60", "100000"], "Invalid UTC offset parameter"),
])
def test_argument_errors(tmp_path, args, message):
    proc = run_roll(args, tmp_path, b"ignored\n")
    assert proc.returncode == 1
    assert proc.stderr.decode().split("\n")[0] == message
    assert b"\nUsage: " in proc.stderr
    assert os.listdir(tmp_path) == []


def test_unknown_option_prints_usage(tmp_path):
    proc = run_roll(["-x", "log", "60"], tmp_path)
    assert proc.returncode == 1
    assert b"illegal option -- x" in proc.stderr
    assert b"Usage: " in proc.stderr


def dump(args, tmp_path):
    proc = run_roll(["-v"] + args, tmp_path)
    assert proc.returncode == 0
    return proc.stderr.decode()


def test_verbose_configuration_dump(tmp_path):
    before = int(time.time())
    text = dump(["-f", "-c", "-p", "/bin/true", "log", "86400", "1M", "-90"], tmp_path)
    starts = {interval_start(t, 86400, -5400) for t in (before, int(time.time()))}
    assert text in [
        "Rotation time interval:             86400\n"
        "Rotation size interval:           1048576\n"
        "Rotation time UTC offset:           -5400\n"
        "Rotation based on localtime:           no\n"
        "Rotation file date pattern:            no\n"
        "Rotation file forced open:            yes\n"
        "Rotation verbose:                     yes\n"
        "Rotation create empty logs:           yes\n"
        "Rotation file name:                   log\n"
        "Post-rotation prog:             /bin/true\n"
        f"Opening file log.{start:010d}\n"
        "Calling post-rotate program: /bin/true\n" for start in starts]


@pytest.mark.parametrize("arg,size", [
    ("5B", 5), ("5MB", 5), ("1K", 1024), ("5M", 5 * 1048576), ("2G", 2 * 1073741824),
    ("3G", 3 * 1073741824),
])
def test_size_units(tmp_path, arg, size):
    text = dump(["log", arg], tmp_path)
    assert f"Rotation size interval: {size:>17}\n" in text
    assert "Rotation time interval:                 0\n" in text
    # No input, no -f: no file.
    assert logs(tmp_path) == []


def interval_start(now, seconds, offset):
    return ((now + offset) // seconds) * seconds


@pytest.mark.parametrize("args,env,seconds,offset", [
    (["log", "86400"], {}, 86400, 0),
    (["log", "86400", "60"], {}, 86400, 3600),
    (["log", "86400", "-90"], {}, 86400, -5400),
    (["-l", "log", "86400"], {"TZ": "VKR-02"}, 86400, 7200),
    (["log", "3600", "1M"], {}, 3600, 0),
])
def test_time_names_are_interval_starts(tmp_path, args, env, seconds, offset):
    before = int(time.time())
    roller = Roller(args, tmp_path, env=env)
    roller.send(b"line one\n")
    names = wait_for(lambda: logs(tmp_path), what="the log file")
    after = int(time.time())
    rc, _, err = roller.finish()
    assert rc == 0, err
    allowed = {f"log.{interval_start(t, seconds, offset):010d}" for t in (before, after)}
    assert len(names) == 1 and names[0] in allowed
    assert read(tmp_path / names[0]) == b"line one\n"


def test_strftime_pattern_names(tmp_path):
    before = int(time.time())
    roller = Roller(["log-%Y-%m-%d-%H", "3600", "60"], tmp_path)
    roller.send(b"patterned\n")
    names = wait_for(lambda: logs(tmp_path, "log-"), what="the log file")
    after = int(time.time())
    assert roller.finish()[0] == 0
    allowed = {time.strftime("log-%Y-%m-%d-%H", time.gmtime(interval_start(t, 3600, 3600)))
               for t in (before, after)}
    assert names[0] in allowed
    assert read(tmp_path / names[0]) == b"patterned\n"


def test_time_rotation_keeps_link_and_runs_program(tmp_path):
    record = tmp_path / "calls"
    prog = tmp_path / "post.sh"
    prog.write_text(f'#!/bin/sh\necho "$#:$*" >> {record}\n')
    prog.chmod(0o755)
    roller = Roller(["-L", "current", "-p", str(prog), "log", "2"], tmp_path)
    roller.send(b"first\n")
    first = wait_for(lambda: logs(tmp_path), what="the first file")[0]
    assert int(first[4:]) % 2 == 0
    # The link is made before the chunk is written.
    wait_content(tmp_path / first, b"first\n")
    assert os.stat(tmp_path / "current").st_ino == os.stat(tmp_path / first).st_ino
    # Into the next interval.
    boundary = int(first[4:]) + 2
    wait_for(lambda: time.time() >= boundary, timeout=3, what="the interval's end")
    roller.send(b"second\n")
    names = wait_for(lambda: len(logs(tmp_path)) == 2 and logs(tmp_path), what="second file")
    second = names[1]
    assert int(second[4:]) % 2 == 0 and int(second[4:]) >= boundary
    wait_content(tmp_path / second, b"second\n")
    assert os.stat(tmp_path / "current").st_ino == os.stat(tmp_path / second).st_ino
    wait_for(lambda: record.exists() and len(record.read_text().splitlines()) == 2,
             what="two program runs")
    rc, _, err = roller.finish()
    assert rc == 0, err
    assert read(tmp_path / first) == b"first\n"
    assert record.read_text().splitlines() == [f"1:{first}", f"2:{second} {first}"]


def test_create_empty_rotates_without_input(tmp_path):
    roller = Roller(["-c", "log", "1"], tmp_path)
    names = wait_for(lambda: len(logs(tmp_path)) >= 3 and logs(tmp_path), timeout=8,
                     what="three empty files")
    rc, _, err = roller.finish()
    assert rc == 0, err
    stamps = [int(n[4:]) for n in names]
    assert stamps == sorted(set(stamps))
    assert all(os.path.getsize(tmp_path / n) == 0 for n in names)


@pytest.mark.parametrize("args,first_is_interval_start", [
    (["log", "10B"], False),
    (["log", "86400", "10B"], True),
])
def test_size_rotation(tmp_path, args, first_is_interval_start):
    chunk1, chunk2 = b"a" * 19 + b"\n", b"b" * 4 + b"\n"
    before = int(time.time())
    roller = Roller(args, tmp_path)
    roller.send(chunk1)
    first = wait_for(lambda: logs(tmp_path), what="the first file")[0]
    # The size is checked before a write: the first chunk goes in whole.
    wait_content(tmp_path / first, chunk1)
    if first_is_interval_start:
        assert int(first[4:]) == interval_start(before, 86400, 0)
    wait_next_second()
    t2 = int(time.time())
    roller.send(chunk2)
    names = wait_for(lambda: len(logs(tmp_path)) == 2 and logs(tmp_path), what="second file")
    second = [n for n in names if n != first][0]
    # Inside an interval a size rotation is named by the current time.
    assert t2 <= int(second[4:]) <= int(time.time())
    wait_content(tmp_path / second, chunk2)
    assert roller.finish()[0] == 0
    assert read(tmp_path / first) == chunk1


def test_same_name_keeps_the_current_file(tmp_path):
    record = tmp_path / "calls"
    prog = tmp_path / "post.sh"
    prog.write_text(f'#!/bin/sh\necho "$#:$*" >> {record}\n')
    prog.chmod(0o755)
    roller = Roller(["-v", "-p", str(prog), "log.%Y", "10B"], tmp_path)
    expected = b""
    for i in range(3):
        chunk = b"chunk %d of more than ten bytes\n" % i
        expected += chunk
        roller.send(chunk)
        name = wait_for(lambda: logs(tmp_path), what="the log")[0]
        wait_content(tmp_path / name, expected)
    rc, _, err = roller.finish()
    assert rc == 0
    assert logs(tmp_path) == [name]
    assert record.read_text() == f"1:{name}\n"
    assert err.decode().count("File rotation needed, reason: Maximum size reached\n") == 2
    assert err.decode().count(f"Keeping file {name}: the new name is the current one\n") == 2


def test_truncate_mode_reopens_one_file(tmp_path):
    record = tmp_path / "calls"
    prog = tmp_path / "post.sh"
    prog.write_text(f'#!/bin/sh\necho "$#:$*" >> {record}\n')
    prog.chmod(0o755)
    roller = Roller(["-t", "-p", str(prog), "log", "10B"], tmp_path)
    roller.send(b"first chunk is long\n")
    wait_content(tmp_path / "log", b"first chunk is long\n")
    roller.send(b"second\n")
    wait_content(tmp_path / "log", b"second\n")
    wait_for(lambda: record.exists() and len(record.read_text().splitlines()) == 2,
             what="two program runs")
    assert roller.finish()[0] == 0
    # The emptied file is the new one, never handed over as the previous.
    assert record.read_text().splitlines() == ["1:log", "1:log"]


def test_echo_copies_the_stream(tmp_path):
    data = b"".join(b"line %d\n" % i for i in range(1000))
    proc = run_roll(["-e", "log", "86400"], tmp_path, data)
    assert proc.returncode == 0
    assert proc.stdout == data
    assert read(tmp_path / logs(tmp_path)[0]) == data


@pytest.mark.parametrize("force", [False, True])
def test_unwritable_log_directory(tmp_path, force):
    (tmp_path / "file").write_text("")
    args = (["-f"] if force else []) + ["file/log", "86400"]
    proc = run_roll(args, tmp_path, b"" if force else b"data\n")
    start = interval_start(int(time.time()), 86400, 0)
    assert proc.returncode == 2
    assert proc.stderr.decode() == f"Could not open log file 'file/log.{start:010d}' (Not a directory)\n"


def test_link_failure_stops(tmp_path):
    proc = run_roll(["-L", "missing/link", "log", "86400"], tmp_path, b"data\n")
    start = interval_start(int(time.time()), 86400, 0)
    assert proc.returncode == 2
    assert proc.stderr.decode() == (f"Error linking file log.{start:010d} to missing/link "
                                    "(No such file or directory)\n")


def test_post_program_failure_is_reported_and_ignored(tmp_path):
    proc = run_roll(["-p", "/nonexistent/prog", "log", "86400"], tmp_path, b"kept\n")
    assert proc.returncode == 0
    assert proc.stderr.decode() == ("Could not spawn post-rotate process '/nonexistent/prog': "
                                    "No such file or directory\n")
    assert read(tmp_path / logs(tmp_path)[0]) == b"kept\n"


def test_full_disk_is_reported_once_without_spinning(tmp_path):
    roller = Roller(["-t", "/dev/full", "86400"], tmp_path)
    for i in range(50):
        roller.send(b"lost line %d\n" % i)
        time.sleep(0.001)
    rc, _, err = roller.finish(timeout=10)
    assert rc == 0
    assert err == b"Error writing to the file /dev/full\n"


def test_write_errors_never_drop_what_was_logged(tmp_path):
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    chunk1 = b"1" * 599 + b"\n"
    chunk2 = b"2" * 599 + b"\n"
    chunk3 = b"3" * 99 + b"\n"
    roller = Roller(["log", "86400", "900B"], tmp_path, preexec_fn=small_files)
    roller.send(chunk1)
    first = wait_for(lambda: logs(tmp_path), what="the log")[0]
    wait_content(tmp_path / first, chunk1)
    # Only 400 bytes fit; the rest is lost, the file keeps what it has.
    roller.send(chunk2)
    wait_content(tmp_path / first, chunk1 + chunk2[:400])
    # Over the size: the next file takes the note and the next chunk.
    roller.send(chunk3)
    names = wait_for(lambda: len(logs(tmp_path)) == 2 and logs(tmp_path), what="second file")
    second = [n for n in names if n != first][0]
    note = b"Error 27 writing to log file at offset 1000.          1 messages lost (File too large)\n"
    wait_content(tmp_path / second, note + chunk3)
    rc, _, err = roller.finish()
    assert rc == 0
    assert err == f"Error writing to the file {first}\n".encode()
    assert read(tmp_path / first) == chunk1 + chunk2[:400]


def test_failed_open_keeps_the_current_file(tmp_path):
    (tmp_path / "dir").mkdir()
    roller = Roller(["dir/log", "10B"], tmp_path)
    roller.send(b"before the move\n")
    first = wait_for(lambda: logs(tmp_path / "dir"), what="the log")[0]
    wait_content(tmp_path / "dir" / first, b"before the move\n")
    os.rename(tmp_path / "dir", tmp_path / "moved")
    wait_next_second()
    roller.send(b"after\n")
    note = b"Error opening new log file, continuing in this file: No such file or directory\n"
    wait_content(tmp_path / "moved" / first, b"before the move\n" + note + b"after\n")
    roller.send(b"again\n")
    wait_content(tmp_path / "moved" / first, b"before the move\n" + note + b"after\nagain\n")
    rc, _, err = roller.finish()
    assert rc == 0
    lines = err.decode().splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("Could not open log file 'dir/log.")
    assert lines[0].endswith("' (No such file or directory)")


def test_echo_to_a_closed_reader_stops(tmp_path):
    roller = Roller(["-e", "log", "86400"], tmp_path)
    roller.proc.stdout.close()
    roller.send(b"nobody reads this\n")
    err = roller.proc.stderr.read()
    roller.proc.wait(timeout=20)
    sanitizer_clean(err)
    assert roller.proc.returncode == 4
    assert err == b"Unable to write to stdout\n"
    assert read(tmp_path / logs(tmp_path)[0]) == b"nobody reads this\n"
