"""The scoreboard of an event child as its segment file (ScoreBoardFile)
shows it while HTTP is served: what a worker's record tells of the last
request it read, whatever the connection did afterwards."""
import socket
import struct

import pytest

from conftest import wait_until

READY = 2


def worker_records(server):
    """Slot 0's worker records: state and the three texts."""
    data = (server.root.path / "logs" / "scoreboard").read_bytes()
    slots, threads = struct.unpack_from("<ii", data, 0)
    row = 24 + 32 * slots
    records = []
    for j in range(threads):
        at = row + 248 * j
        client, request, vhost = (data[at + off:at + off + size].split(b"\0")[0].decode()
                                  for off, size in ((120, 32), (152, 64), (216, 32)))
        records.append({"state": data[at + 16], "client": client, "request": request,
                        "vhost": vhost})
    return records


def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    return data


@pytest.mark.parametrize("ending", ["server-closes", "client-closes", "kept-alive"])
def test_a_ready_worker_shows_its_last_request(running_server, ending):
    server = running_server("ScoreBoardFile logs/scoreboard\nExtendedStatus On\n"
                            "StartServers 1\nMinSpareThreads 1\nThreadsPerChild 4\n"
                            "MaxRequestWorkers 4\n")
    server.wait_children(1)
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    close = "Connection: close\r\n" if ending == "server-closes" else ""
    s.sendall(f"GET /last-one HTTP/1.1\r\nHost: 127.0.0.1\r\n{close}\r\n".encode())
    assert answer(s).startswith(b"HTTP/1.1 404")
    if ending == "client-closes":
        s.close()

    def shown():
        return [w for w in worker_records(server)
                if w["state"] == READY and w["request"] == "GET /last-one HTTP/1.1"]
    [worker] = wait_until(shown, what="a ready worker with the request line")
    assert worker["client"] == "127.0.0.1"
    assert worker["vhost"] == f"localhost:{server.port}"
    s.close()
