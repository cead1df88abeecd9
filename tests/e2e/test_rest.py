"""hvmgrd's REST API on 127.0.0.1: routes, static files from the install
root's public folder, the Host rule, and Squid's cache-manager pages from a
real Squid and from a loopback peer that refuses them."""
import http.client
import json
import os
import signal
import socket
import threading

import pytest

from conftest import free_port, port_open, wait_until, write_manager_settings
from peers import Squid

LOG = "hvmgrd.log"


def configure(root, port, squid_port):
    # The monitoring module needs its settings too; every sink off.
    write_manager_settings(root, port, squid_port, monitor={"update_interval": 1}, reports={"jobs": []})


def request(port, path, method="GET", host=None, headers=None):
    """(status, headers, body) of one request; Host is 127.0.0.1:port unless given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host if host is not None else f"127.0.0.1:{port}")
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        conn.endheaders()
        answer = conn.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        conn.close()


class RefusingPeer:
    """Answers every connection as a cache manager that denies access."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.recv(4096)
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nContent-Type: text/html\r\n"
                             b"Connection: close\r\n\r\n<html>Access Denied.</html>\n")

    def close(self):
        self.sock.close()


@pytest.fixture
def squid():
    peer = Squid(icap_port=free_port(), reqmod=False)
    try:
        yield peer
    finally:
        peer.close()


def start(root, squid_port):
    port = free_port()
    configure(root, port, squid_port)
    proc = root.start(["hvmgrd"])
    root.wait_for_log("Modules are started", name=LOG, proc=proc)
    wait_until(lambda: port_open(port), what="hvmgrd's REST port")
    return proc, port


def test_cache_manager_pages_from_a_real_squid(install_root, squid):
    proc, port = start(install_root, squid.port)
    # Some traffic for the counters: a closed loopback port, which Squid
    # answers itself at once.
    squid.curl(f"http://127.0.0.1:{free_port()}/")

    pages = {}
    for page in ("info", "counters", "5min", "active_requests"):
        status, headers, body = request(port, f"/monitoring/analytics/squid/{page}")
        assert status == 200, body
        assert headers["content-type"] == "application/json"
        assert headers["cache-control"] == "no-cache"
        assert "access-control-allow-origin" not in headers
        value = json.loads(body)
        assert list(value) == [page]
        pages[page] = value[page]

    info = pages["info"]
    assert list(info) == ["NumberOfClients", "RequestHit5Min", "RequestHit60Min", "StorageSwapCapacity",
                          "StorageMemCapacity", "CPUUsage", "MemoryAccounted", "AvailableNumberOfFileDescriptors",
                          "UsedFileDescriptors", "HttpRequestsReceived", "AvgHttpRequestsPerMinuteSinceStart",
                          "DnsLookup5Min", "DnsLookup60Min"]
    assert info["NumberOfClients"] >= 1
    assert info["HttpRequestsReceived"] >= 1
    assert info["MemoryAccounted"] > 0
    assert 0 < info["UsedFileDescriptors"] < info["AvailableNumberOfFileDescriptors"] + info["UsedFileDescriptors"]
    assert info["StorageMemCapacity"] >= 0

    counters = pages["counters"]
    assert counters["SampleTime"] > 1.6e9
    assert counters["ClientRequests"] >= 1
    assert set(pages["5min"]) == {"PageFaults", "ClientRequests", "AllMedianSvcTime", "DnsMedianSvcTime",
                                  "CpuUsage"}
    # The cache manager's own request is left out of the active requests.
    assert all(not c["Uri"].startswith("cache_object://") for c in pages["active_requests"])

    status, headers, body = request(port, "/monitoring/analytics/squid/status")
    assert (status, body) == (500, b"Unknown command.\n")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert request(port, "/monitoring/analytics/squid/")[0] == 404


def test_refused_and_unreachable_cache_manager(install_root):
    refusing = RefusingPeer()
    try:
        proc, port = start(install_root, refusing.port)
        status, _, body = request(port, "/monitoring/analytics/squid/info")
        assert status == 500
        assert body == b"cache manager answered 'HTTP/1.1 403 Forbidden' for info\n"
    finally:
        refusing.close()

    # After a reload towards a port where nothing listens, every page name
    # gets the connection error.
    down = free_port()
    configure(install_root, port, down)
    proc.send_signal(signal.SIGHUP)
    install_root.wait_for_log("Reload completed successfully", name=LOG, proc=proc)
    wait_until(lambda: port_open(port), what="hvmgrd's REST port after the reload")
    for page in ("info", "status"):
        status, _, body = request(port, f"/monitoring/analytics/squid/{page}")
        assert (status, body) == (500, f"dial tcp localhost:{down}: Connection refused\n".encode())
    assert "[squidclient] [ERROR] dial tcp localhost:" in install_root.log(LOG)


def test_routes_host_rule_and_static_files(install_root):
    install_root.write("public/index.html", "<html>console</html>")
    install_root.write("public/app/main.js", "console.log(1);")
    install_root.write("secret.txt", "outside")
    os.symlink(install_root.p("secret.txt"), install_root.p("public/leak.txt"))
    proc, port = start(install_root, free_port())

    log = install_root.log(LOG)
    assert f"[service] [INFO] Start listening to rest requests on address '127.0.0.1:{port}'...\n" in log
    assert "[service] [INFO] Service module started\n" in log

    assert request(port, "/monitoring/analytics/icap/getlastitems?limit=10")[::2] == (200, b"[]")
    assert request(port, "/monitoring/analytics/icap/getlastitems")[::2] == (500, b"Invalid limit\n")
    assert request(port, "/reporting/reports")[::2] == (200, b"[]")
    status, headers, _ = request(port, "/reporting/reports/")
    assert (status, headers["location"]) == (301, "/reporting/reports")
    assert request(port, "/reporting/reports", method="POST")[::2] == (404, b"404 page not found\n")

    status, headers, body = request(port, "/")
    assert (status, body) == (200, b"<html>console</html>")
    assert headers["content-type"] == "text/html; charset=utf-8"
    status, headers, body = request(port, "/app/main.js", headers={"Range": "bytes=0-6"})
    assert (status, body, headers["content-range"]) == (206, b"console", "bytes 0-6/15")
    status, headers, body = request(port, "/", headers={"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"})
    assert (status, body) == (304, b"")
    status, headers, body = request(port, "/app/main.js", method="HEAD")
    assert (status, headers["content-length"], body) == (200, "15", b"")
    status, headers, _ = request(port, "/app")
    assert (status, headers["location"]) == (302, "/app/")
    assert request(port, "/leak.txt")[0] == 404
    assert request(port, "/%2e%2e/secret.txt")[0] in (301, 404)

    for host in ("localhost:%d" % port, "LOCALHOST:%d" % port):
        assert request(port, "/", host=host)[0] == 200
    for host in ("evil.example:%d" % port, "127.0.0.1", "127.0.0.1:1", "localhost.evil.example:%d" % port):
        status, headers, body = request(port, "/monitoring/analytics/icap/getlastitems?limit=1", host=host)
        assert status == 403, host
        assert "access-control-allow-origin" not in headers

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    log = install_root.log(LOG)
    assert "[service] [INFO] Listener closed\n" in log
    assert "[service] [INFO] Service module stopped\n" in log


def test_port_in_use_leaves_the_daemon_running(install_root):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        configure(install_root, port, free_port())
        proc = install_root.start(["hvmgrd"])
        install_root.wait_for_log("Modules are started", name=LOG, proc=proc)
        assert (f"[service] [ERROR] Cannot listen on address '127.0.0.1:{port}' due to error 'Address already in use'."
                in install_root.log(LOG))
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        taken.close()
