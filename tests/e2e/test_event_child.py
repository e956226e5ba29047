"""The event child, seen through the line protocol of mod_lineproto and the
scoreboard: few workers holding many connections, the keep-alive time-out,
write completion for a slow reader, clients that leave early or misbehave,
lingering close, timed callbacks, graceful and immediate stops and
MaxConnectionsPerChild."""
import signal
import socket
import string
import struct
import threading
import time

import pytest

from conftest import port_accepts, process_alive, wait_until

LINEPROTO = "LoadModule lineproto_module modules/mod_lineproto.so\n"

# Worker statuses in the scoreboard.
DEAD, READY = 0, 2


def one_child(threads, extra=""):
    """One child with `threads` workers whose scoreboard the tests read."""
    return (LINEPROTO + "ScoreBoardFile logs/scoreboard\nStartServers 1\nMinSpareThreads 1\n"
            f"ThreadsPerChild {threads}\nMaxRequestWorkers {threads}\n" + extra)


class Scoreboard:
    """The scoreboard file: a 24-byte global record, one 32-byte record per
    child slot, then per slot a row of 248-byte worker records."""

    def __init__(self, server):
        self.path = server.root.path / "logs" / "scoreboard"

    def _data(self):
        data = self.path.read_bytes()
        slots, threads = struct.unpack_from("<ii", data, 0)
        return data, slots, threads

    def process(self, slot=0):
        data, _, _ = self._data()
        fields = struct.unpack_from("<iiBB2xIIIII", data, 24 + 32 * slot)
        names = ("pid", "generation", "stopping", "accept_paused", "open", "writing",
                 "lingering", "idle", "suspended")
        return dict(zip(names, fields))

    def workers(self, slot=0):
        data, slots, threads = self._data()
        row = 24 + 32 * slots + 248 * threads * slot
        return [data[row + 248 * j + 16] for j in range(threads)]

    def counters(self, slot=0):
        p = self.process(slot)
        return {k: p[k] for k in ("open", "writing", "lingering", "idle", "suspended")}

    def wait_quiet(self, threads, slot=0):
        """Until no connection is left and every worker is ready again."""
        zero = dict.fromkeys(("open", "writing", "lingering", "idle", "suspended"), 0)
        wait_until(lambda: self.counters(slot) == zero and self.workers(slot)[:threads] == [READY] * threads,
                   what=f"a quiet child (now {self.counters(slot)}, workers {self.workers(slot)[:threads]})")


def connect(server, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(15)
    s.connect(("127.0.0.1", server.port))
    return s


def read_exactly(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(min(1 << 20, n - len(out)))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_to_end(s):
    out = bytearray()
    while True:
        try:
            chunk = s.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return bytes(out)


def exchange(s, line):
    s.sendall(line)
    return read_exactly(s, len(line))


def pattern(n):
    return (string.ascii_lowercase.encode() * (n // 26 + 1))[:n]


def reset(s):
    """Close with a reset instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def test_few_workers_hold_many_connections(running_server):
    server = running_server(one_child(3, "AsyncRequestWorkerFactor 20\nKeepAliveTimeout 60\n"))
    board = Scoreboard(server)
    board.wait_quiet(3)

    # A burst of new clients: each waits in the backlog until a worker takes it.
    answers, failures = {}, []

    def burst(i):
        try:
            with connect(server) as s:
                answers[i] = exchange(s, b"burst %d\n" % i)
        except OSError as e:
            failures.append(e)

    threads = [threading.Thread(target=burst, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not failures
    assert answers == {i: b"burst %d\n" % i for i in range(40)}

    # Forty kept-alive connections at once, and still only three workers.
    held = []
    for i in range(40):
        s = connect(server)
        assert exchange(s, b"hello %d\n" % i) == b"hello %d\n" % i
        held.append(s)
    wait_until(lambda: board.process()["open"] == 40 and board.process()["idle"] == 40,
               what="forty idle connections")
    workers = board.workers()
    assert workers[:3] == [READY] * 3 and set(workers[3:]) == {DEAD}, workers
    # Each waits without a worker and is served again when it speaks;
    # two lines at once are both answered (the second without a poll).
    for i, s in enumerate(held):
        assert exchange(s, b"again %d\nand %d\n" % (i, i)) == b"again %d\nand %d\n" % (i, i)
    for s in held:
        s.close()
    board.wait_quiet(3)
    server.stop()


def test_idle_connection_is_closed_after_the_keepalive_timeout(running_server):
    server = running_server(one_child(2, "KeepAliveTimeout 1\n"))
    board = Scoreboard(server)
    with connect(server) as s:
        assert exchange(s, b"ping\n") == b"ping\n"
        idle_since = time.monotonic()
        # Waiting costs no worker.
        wait_until(lambda: board.process()["idle"] == 1, what="the connection in the keep-alive queue")
        assert board.workers()[:2] == [READY, READY]
        assert read_to_end(s) == b""
        waited = time.monotonic() - idle_since
        # Expiry runs every 100 ms and may come that much early.
        assert 0.8 <= waited < 10, waited
    board.wait_quiet(2)
    server.stop()


def test_request_waits_for_a_busy_worker_while_the_listener_goes_on(running_server):
    server = running_server(one_child(1, "KeepAliveTimeout 2\n"))
    board = Scoreboard(server)
    waiting, idle = connect(server), connect(server)
    assert exchange(waiting, b"one\n") == b"one\n"
    assert exchange(idle, b"two\n") == b"two\n"
    wait_until(lambda: board.process()["idle"] == 2, what="two kept-alive connections")
    with connect(server) as holder:
        holder.sendall(b"HOLD 6000\n")
        wait_until(lambda: board.workers()[0] != READY, what="the only worker busy")
        # Its next request arrives while no worker is free: it is kept.
        waiting.sendall(b"three\n")
        # Meanwhile the listener still expires the idle connection, before
        # the worker is free again.
        assert read_to_end(idle) == b""
        holder.setblocking(False)
        with pytest.raises(BlockingIOError):
            holder.recv(1)
        holder.setblocking(True)
        assert read_exactly(holder, 3) == b"OK\n"
        assert read_exactly(waiting, 6) == b"three\n"
    waiting.close()
    idle.close()
    board.wait_quiet(1)
    server.stop()


def test_slow_reader_gets_a_large_answer_without_holding_the_worker(running_server):
    server = running_server(one_child(1, "Timeout 30\n"))
    board = Scoreboard(server)
    size = 8 * 1024 * 1024
    slow = connect(server, rcvbuf=64 * 1024)
    slow.sendall(b"SLOW %d\n" % size)
    wait_until(lambda: board.process()["writing"] == 1 and board.workers()[0] == READY,
               what="the answer waiting in write completion")
    # The only worker is free for somebody else meanwhile.
    with connect(server) as other:
        assert exchange(other, b"meanwhile\n") == b"meanwhile\n"
    assert read_exactly(slow, size) == pattern(size)
    assert exchange(slow, b"after\n") == b"after\n"
    slow.sendall(b"QUIT\n")
    assert read_to_end(slow) == b"BYE\n"
    slow.close()
    board.wait_quiet(1)
    server.stop()


def test_clients_that_misbehave_leave_nothing_behind(running_server):
    # No deferred accept: a client that sends nothing reaches a worker.
    server = running_server(one_child(2, "Timeout 2\nAcceptFilter http none\n"))
    board = Scoreboard(server)
    big = b"SLOW %d\n" % (8 * 1024 * 1024)

    def closes_at_once(s):
        s.close()

    def sends_nothing(s):
        # The read of the first line times out; the client then sees the end.
        assert read_to_end(s) == b""
        s.close()

    def closes_inside_a_line(s):
        s.sendall(b"no line end")
        s.close()

    def half_closes_after_a_line(s):
        s.sendall(b"last\n")
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b"last\n"
        s.close()

    def half_closes_at_once(s):
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""
        s.close()

    def stops_reading_a_large_answer(s):
        s.sendall(big)
        assert read_exactly(s, 1000) == pattern(1000)
        s.close()

    def resets_in_the_middle_of_a_write(s):
        s.sendall(big)
        assert read_exactly(s, 1000) == pattern(1000)
        reset(s)

    def resets_while_kept_alive(s):
        assert exchange(s, b"hi\n") == b"hi\n"
        wait_until(lambda: board.process()["idle"] == 1, what="the connection kept alive")
        reset(s)

    def resets_while_lingering(s):
        s.sendall(b"QUIT\n")
        assert read_to_end(s) == b"BYE\n"
        wait_until(lambda: board.process()["lingering"] == 1, what="the lingering close")
        reset(s)

    cases = [closes_at_once, sends_nothing, closes_inside_a_line, half_closes_after_a_line,
             half_closes_at_once, stops_reading_a_large_answer, resets_in_the_middle_of_a_write,
             resets_while_kept_alive, resets_while_lingering]
    for case in cases:
        case(connect(server, rcvbuf=64 * 1024))
        try:
            board.wait_quiet(2)
        except BaseException:
            print(f"after the case {case.__name__}")
            raise
    with connect(server) as s:
        assert exchange(s, b"still here\n") == b"still here\n"
    server.stop()


@pytest.mark.parametrize("command, linger", [(b"QUIT SHORT\n", 2), (b"QUIT\n", 30)],
                         ids=["short", "normal"])
def test_lingering_close_waits_for_the_client(running_server, command, linger):
    server = running_server(one_child(2))
    board = Scoreboard(server)
    s = connect(server)
    s.sendall(command)
    # Half-closed: the client has every byte and the end of the stream,
    # while the server still reads what it might send.
    assert read_to_end(s) == b"BYE\n"
    wait_until(lambda: board.process()["lingering"] == 1, what="the lingering close")
    started = time.monotonic()
    if linger == 2:
        wait_until(lambda: board.process()["lingering"] == 0, timeout=10,
                   what="the end of the short lingering close")
        assert time.monotonic() - started >= 1.5
    else:
        # Far from its 30 seconds; what the client sends is drained, and
        # its close ends the wait at once.
        s.sendall(b"ignored\n" * 1000)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            assert board.process()["lingering"] == 1
            time.sleep(0.1)
    s.close()
    board.wait_quiet(2)
    server.stop()


def test_timed_callbacks_run_in_order(running_server):
    server = running_server(one_child(2))
    with connect(server) as s:
        for line in (b"AFTER 400 third\n", b"AFTER 0 first\n", b"AFTER 150 second\n"):
            s.sendall(line)
            assert read_exactly(s, 3) == b"OK\n"
        s.sendall(b"AFTER soon x\n")
        assert read_exactly(s, 4) == b"ERR\n"
    lines = wait_until(lambda: (lambda found: found if len(found) == 3 else None)(
        [line for line in server.log_text().splitlines() if "lineproto timer:" in line]),
        what="three timers")
    assert [line.rsplit(": ", 1)[1] for line in lines] == ["first", "second", "third"]
    server.stop()


def test_graceful_stop_lets_connections_finish(running_server):
    server = running_server(one_child(2, "KeepAliveTimeout 60\n"))
    board = Scoreboard(server)
    size = 6 * 1024 * 1024
    slow = connect(server, rcvbuf=64 * 1024)
    slow.sendall(b"SLOW %d\n" % size)
    first = read_exactly(slow, 100000)
    kept = connect(server)
    assert exchange(kept, b"before\n") == b"before\n"
    wait_until(lambda: board.process()["writing"] == 1 and board.process()["idle"] == 1,
               what="one connection writing and one kept alive")
    child = server.children()[0]

    server.kill(signal.SIGWINCH)
    wait_until(lambda: not port_accepts(server.port), what="the listening sockets to close")
    wait_until(lambda: board.process()["stopping"] == 1, what="the child to stop accepting")
    # A request on the kept-alive connection is still answered, and then
    # the connection ends.
    kept.sendall(b"late\n")
    assert read_to_end(kept) == b"late\n"
    kept.close()
    # The slow reader gets all of its answer. Its request came before the
    # stop, so the connection is kept for one more request (its client may
    # be sending it already), whose answer ends it.
    assert first + read_exactly(slow, size - len(first)) == pattern(size)
    slow.sendall(b"after\n")
    assert read_to_end(slow) == b"after\n"
    slow.close()
    assert server.wait_exit() == 0
    wait_until(lambda: not process_alive(child), what="the child to exit")
    server.abandon()
    log = server.log_text()
    assert "VQ00492: caught SIGWINCH, shutting down gracefully" in log
    assert "exit signal" not in log and "VQ00045" not in log


def test_graceful_stop_while_clients_send_back_to_back(running_server):
    # Clients that answer every reply at once keep their connections in the
    # workers' own quick hand-over; a graceful stop must still end each of
    # them after an intact reply and let the child exit.
    server = running_server(one_child(8, "KeepAliveTimeout 60\n"))
    child = server.wait_children(1)[0]
    results = []

    def client(n):
        answered = 0
        try:
            with connect(server) as s:
                while True:
                    line = b"client %d line %d\n" % (n, answered)
                    try:
                        s.sendall(line)
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    got = read_exactly(s, len(line))
                    if got != line:
                        if got and not line.startswith(got):
                            results.append((n, "garbled", got))
                            return
                        break
                    answered += 1
                results.append((n, "ended", answered))
        except OSError as e:
            results.append((n, "error", repr(e)))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    server.kill(signal.SIGWINCH)
    for t in threads:
        t.join(30)
    assert all(not t.is_alive() for t in threads)
    assert sorted(r[1] for r in results) == ["ended"] * 4, results
    assert all(r[2] > 0 for r in results), results
    assert server.wait_exit() == 0
    wait_until(lambda: not process_alive(child), what="the child to exit")
    server.abandon()


def test_immediate_stop_with_work_in_flight(running_server):
    server = running_server(one_child(2, "Timeout 30\nAcceptFilter http none\n"))
    board = Scoreboard(server)
    slow = connect(server, rcvbuf=64 * 1024)
    slow.sendall(b"SLOW %d\n" % (8 * 1024 * 1024))
    kept = connect(server)
    assert exchange(kept, b"kept\n") == b"kept\n"
    silent = connect(server)
    wait_until(lambda: board.process()["writing"] == 1 and board.process()["idle"] == 1 and
               board.workers()[:2].count(READY) == 1, what="work in flight, one worker waiting for a line")
    started = time.monotonic()
    server.stop()
    # Neither the busy worker nor the waiting connections hold it up.
    assert time.monotonic() - started < 5
    assert "VQ00045" not in server.log_text()
    for s in (slow, kept, silent):
        s.close()


def test_max_connections_per_child_recycles_the_child(running_server):
    server = running_server(one_child(2, "MaxConnectionsPerChild 3\nLogLevel info mpm_event:trace1\n"))
    (first,) = server.wait_children(1)
    for i in range(3):
        with connect(server) as s:
            assert exchange(s, b"conn %d\n" % i) == b"conn %d\n" % i
    wait_until(lambda: not process_alive(first), what="the child to stop after three connections")
    (second,) = wait_until(lambda: (lambda c: c if len(c) == 1 and c[0] != first else None)(server.children()),
                           what="a replacement child")
    with connect(server) as s:
        assert exchange(s, b"next\n") == b"next\n"
    log = server.log_text()
    assert "Stopping process due to MaxConnectionsPerChild" in log
    # A clean exit: no crash, no fatal status.
    assert "exit signal" not in log and "VQ00050" not in log
    assert second != first
    server.stop()


def test_accepting_stops_with_too_many_connections_and_resumes_with_room(running_server):
    # One worker, one more connection per idle worker: beyond 1 + 1 open
    # connections the child stops accepting.
    server = running_server(one_child(1, "AsyncRequestWorkerFactor 1\nKeepAliveTimeout 1\nTimeout 6\n"
                                         "AcceptFilter http none\nLogLevel info mpm_event:debug\n"))
    board = Scoreboard(server)
    kept = []
    for i in range(2):
        s = connect(server)
        assert exchange(s, b"kept %d\n" % i) == b"kept %d\n" % i
        kept.append(s)
    # The only worker now waits for a first line that does not come.
    silent = connect(server)
    wait_until(lambda: board.process()["open"] == 3 and board.workers()[0] != READY,
               what="the worker busy with a silent client")
    waiting = connect(server)
    waiting.sendall(b"waiting\n")
    wait_until(lambda: board.process()["accept_paused"] == 1, what="accepting to stop")
    # With no idle worker there is no room: the listener does not take the
    # new connection (and then block for a worker), so the kept-alive ones
    # still expire while the worker is busy.
    started = time.monotonic()
    for s in kept:
        assert read_to_end(s) == b""
    assert time.monotonic() - started < 4.5
    assert board.process()["accept_paused"] == 1
    # The silent client times out, the worker is free, accepting resumes.
    assert read_to_end(silent) == b""
    assert read_exactly(waiting, 8) == b"waiting\n"
    assert board.process()["accept_paused"] == 0
    for s in kept + [silent, waiting]:
        s.close()
    board.wait_quiet(1)
    log = server.log_text()
    assert "Too many open connections (3), not accepting new conns in this process" in log
    assert "VQ00457: Accepting new connections again" in log
    server.stop()
