"""The shipped configuration as `make run` uses it: `/` answers with the
bundled page and the status page answers at /status."""
import http.client
import json
import re

from conftest import REPO, free_port, public_docroot


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def test_bundled_page_and_status(server_root, running_server):
    server_root.copy_shipped_conf()
    bundled = (REPO / "htdocs" / "index.html").read_bytes()
    with public_docroot("vkship", {"index.html": bundled}) as docroot:
        port = free_port()
        shipped = (server_root.path / "conf" / "velkord.conf").read_text()
        conf, listens = re.subn(r"(?m)^Listen\s.*$", f"Listen 127.0.0.1:{port}", shipped)
        conf, roots = re.subn(r"(?m)^DocumentRoot\s.*$", f'DocumentRoot "{docroot}"', conf)
        assert listens == 1 and roots == 1, shipped
        server = running_server(conf=conf, port=port)
        response, body = get(server.port, "/")
        assert response.status == 200 and body == bundled
        response, body = get(server.port, "/status?format=json")
        assert response.status == 200
        doc = json.loads(body)
        # Shipped without ExtendedStatus, which counting needs.
        assert doc["extended_status"] is False and "requests" not in doc
        assert doc["busy_workers"] >= 1
        assert get(server.port, "/status")[0].getheader("Content-Type").startswith("text/html")
