"""XML request bodies read through the real input filters (plain and
chunked framing) and parsed, by the handler of tests/modules/mod_xmlbody.cpp,
with LimitXMLRequestBody in force."""
import http.client

import pytest

from conftest import wait_until

XMLBODY = "LoadModule xmlbody_module modules/mod_xmlbody.so\nLimitXMLRequestBody 4000\n"
DOC = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop/><D:allprop/></D:propfind>'
# Larger than one read, within the limit.
BIG = b"<list>" + b"<item>x</item>" * 250 + b"</list>"


def post(port, body, chunked=False):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    if chunked:
        pieces = [body[i:i + 100] for i in range(0, len(body), 100)]
        conn.request("POST", "/xml", body=iter(pieces), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
    else:
        conn.request("POST", "/xml", body=body)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


# body, expected status, expected answer (for 200), message id in the log
CASES = [
    (DOC, 200, b"root propfind, 2 children\n", None),
    (BIG, 200, b"root list, 250 children\n", None),
    (b"", 200, b"no document\n", None),
    (b"<a><b></a>", 400, None, "VQ00541: XML Parser Error: "),
    (b"<a><b/>", 400, None, "VQ00540: XML parser error (at end). status="),
    (b"not xml at all", 400, None, "VQ00541"),
    (b"<a>" + b"x" * 4000 + b"</a>", 413, None,
     "VQ00539: XML request body is larger than the configured limit of 4000"),
]


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("body,status,answer,logged", CASES,
                         ids=["doc", "big", "empty", "mismatch", "truncated", "text", "limit"])
def test_xml_bodies(running_server, chunked, body, status, answer, logged):
    server = running_server(XMLBODY)
    got_status, data = post(server.port, body, chunked)
    assert got_status == status, data
    if answer is not None:
        assert data == answer
    if logged:
        wait_until(lambda: logged in server.log_text(), 10, f"{logged!r} in the error log")

