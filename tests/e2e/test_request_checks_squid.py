"""A request check joins the pipeline by its file and one line, and blocks
through a real Squid. request_pipeline_daemon runs hvicapd's list of request
checks with the stand-in check (src/libs/request/tests/tools/stand_in_check.h,
which blocks the host stand-in.example) added by one line; Squid asks it for
every request and shows its block page."""
import os
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from conftest import require
from peers import PIPELINE_DAEMON, PipelineDaemon, SitesOrigin, Squid, split

HOSTS = ("stand-in.example", "other.example")


@pytest.fixture(scope="module")
def stand_in():
    require(PIPELINE_DAEMON.exists(), "request_pipeline_daemon (build the dev preset)")
    folder = Path(tempfile.mkdtemp(prefix="hv-stand-in-"))
    os.chmod(folder, 0o755)
    origin, daemon, squid = SitesOrigin(), None, None
    try:
        # Squid drops to its own account and must read the hosts file.
        hosts = folder / "hosts"
        hosts.write_text("127.0.0.1 " + " ".join(HOSTS) + "\n")
        os.chmod(hosts, 0o644)
        daemon = PipelineDaemon(folder)
        squid = Squid(daemon.port, extra_lines=[f"hosts_file {hosts}"])
        yield {"squid": squid, "daemon": daemon, "origin": origin}
    finally:
        if squid:
            squid.close()
        if daemon:
            daemon.close()
        origin.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("host, path, blocked", [
    ("stand-in.example", "/page", True),
    ("stand-in.example", "/deeper/page?q=1", True),
    ("other.example", "/page", False),
], ids=["its host", "its host, any path", "another host"])
def test_the_stand_in_check_blocks_its_host_through_squid(stand_in, host, path, blocked):
    origin = stand_in["origin"]
    url = f"http://{host}:{origin.port}{path}"
    asked = len(origin.received)
    body, code = split(stand_in["squid"].curl(url))
    if blocked:
        assert code == 403, body
        assert body.startswith(b"<html><body>blocked by the request pipeline:"), body
        assert url.encode() in body, body
        assert len(origin.received) == asked, "a blocked request reached the origin"
    else:
        assert (code, body) == (200, f"hello from {host}:{origin.port}\n".encode())
    assert any(line.startswith(f"GET {url} ") for line in stand_in["daemon"].lines())


def test_the_stand_in_check_blocks_a_connect_to_its_host(stand_in):
    """The stand-in's row asks it for CONNECT too: Squid answers the tunnel
    with the block page and never opens it."""
    with socket.create_connection(("127.0.0.1", stand_in["squid"].port), timeout=30) as sock:
        sock.sendall(b"CONNECT stand-in.example:443 HTTP/1.1\r\nHost: stand-in.example:443\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 403 "), answer
    assert "CONNECT stand-in.example:443 X-SSL-Bump=" in "\n".join(stand_in["daemon"].lines())
