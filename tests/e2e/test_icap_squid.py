"""The ICAP service through real peers on loopback: a private Squid with curl
in front and a small origin behind, c-icap's client, and raw sockets.

The daemon under test is the ICAP server with a rule-driven test processor
(icap_test_daemon): "hv-block" in a URL blocks, "hv-adapt" adds a header."""
import hashlib
import os
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from peers import Origin, Squid, raw_exchange, split, start_test_daemon



@pytest.fixture
def icap(install_root):
    return start_test_daemon(install_root)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


@pytest.fixture
def squid(icap):
    s = Squid(icap.port)
    yield s
    s.close()


def test_requests_reach_the_origin_unchanged(icap, squid, origin):
    base = f"http://127.0.0.1:{origin.port}"
    body, code = split(squid.curl(base + "/plain"))
    assert code == 200 and body == b"hello from origin\n"
    _, code = split(squid.curl(base + "/head", "-I"))
    assert code == 200
    for size in (0, 10 * 1024, 5 * 1024 * 1024):
        data = os.urandom(size)
        path = Path(tempfile.mkstemp()[1])
        path.write_bytes(data)
        try:
            body, code = split(squid.curl(base + f"/post{size}", "--data-binary", f"@{path}",
                                          "-H", "Content-Type: application/octet-stream"))
        finally:
            path.unlink()
        assert code == 200, size
        assert body == hashlib.sha256(data).hexdigest().encode(), size
        assert origin.received[-1]["body"] == data, size
    assert [r["method"] for r in origin.received] == ["GET", "HEAD", "POST", "POST", "POST"]
    assert icap.alive()


def test_block_and_adapt_through_squid(icap, squid, origin):
    base = f"http://127.0.0.1:{origin.port}"
    body, code = split(squid.curl(base + "/hv-block"))
    assert code == 403
    assert b"blocked by test rules" in body
    assert not any(r["path"] == "/hv-block" for r in origin.received)

    data = os.urandom(20000)
    path = Path(tempfile.mkstemp()[1])
    path.write_bytes(data)
    try:
        body, code = split(squid.curl(base + "/hv-adapt", "--data-binary", f"@{path}"))
    finally:
        path.unlink()
    assert code == 200
    arrived = origin.received[-1]
    assert arrived["headers"].get("X-HV-Adapted") == "1"
    assert arrived["body"] == data

    body, code = split(squid.curl(base + "/hv-adapt-get"))
    assert code == 200 and origin.received[-1]["headers"].get("X-HV-Adapted") == "1"


def c_icap_client(port, *args):
    return subprocess.run(["c-icap-client", "-i", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, timeout=30)


def test_c_icap_client_options_and_reqmod(icap, tmp_path):
    r = c_icap_client(icap.port, "-s", "reqmod", "-v")
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert "Methods: REQMOD" in out and "Preview: 4096" in out, out
    r = c_icap_client(icap.port, "-s", "respmod", "-v")
    assert "Methods: RESPMOD" in (r.stdout + r.stderr).decode(errors="replace")

    # c-icap-client sends its REQMOD on the connection of its OPTIONS request,
    # although the OPTIONS answer ends with "Connection: close": the daemon has
    # shut down its sending side by then and drains the request unanswered,
    # and goes on serving other connections.
    body = tmp_path / "body.bin"
    body.write_bytes(os.urandom(30000))
    r = c_icap_client(icap.port, "-s", "reqmod", "-req", "http://example.com/upload", "-method", "POST",
                      "-f", str(body), "-no204", "-v")
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert "200 OK" not in out and "204 No Content" not in out, out
    assert icap.alive()
    r = c_icap_client(icap.port, "-s", "reqmod", "-v")
    assert "Methods: REQMOD" in (r.stdout + r.stderr).decode(errors="replace")


def test_malformed_input_gets_clear_errors_and_the_daemon_keeps_serving(icap):
    head = b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"
    reqmod = (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=%d\r\n\r\n"
              % len(head)) + head
    cases = [
        (b"BREW icap://127.0.0.1/reqmod ICAP/1.0\r\n\r\n", b"ICAP/1.0 400 Protocol Error"),
        (b"REQMOD icap://x/reqmod ICAP/1.0\r\nEncapsulated: req-hdr=x\r\n\r\n", b"ICAP/1.0 400 Standard Exception"),
        (reqmod + b"zz\r\n", b"ICAP/1.0 400 Standard Exception"),
        (reqmod + b"5\r\nabcdeXX", b"ICAP/1.0 400 Standard Exception"),
        (b"REQMOD icap://x/reqmod ICAP/1.0\r\nX-Pad: " + b"a" * (600 * 1024), b"ICAP/1.0 500 Internal Server Error"),
    ]
    for payload, status in cases:
        answer = raw_exchange(icap.port, payload)
        assert answer.startswith(status), (payload[:60], answer[:200])
        assert b"Connection: close" in answer
    # A client that goes away mid-body.
    with socket.create_connection(("127.0.0.1", icap.port)) as s:
        s.sendall(reqmod + b"1000\r\n" + b"x" * 100)
    # Still serving.
    answer = raw_exchange(icap.port, b"OPTIONS icap://127.0.0.1/reqmod ICAP/1.0\r\n\r\n")
    assert answer.startswith(b"ICAP/1.0 200 OK")
    assert icap.alive()


def test_squid_takes_the_error_answers(icap, squid, origin):
    """A failing transaction gets the fixed ICAP error answer; Squid turns it
    into its ICAP failure page at once and goes on with the next request."""
    base = f"http://127.0.0.1:{origin.port}"
    body, code = split(squid.curl(base + "/hv-fail"))
    assert code == 500 and b"ERR_ICAP_FAILURE" in body
    body, code = split(squid.curl(base + "/after"))
    assert code == 200 and body == b"hello from origin\n"
