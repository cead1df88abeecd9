"""Activity history end to end: requests through a real Squid reach the ICAP
service, which writes them as monitor event files in var/monitor.

The ICAP side is the real server and activity writer with a stand-in policy
processor (bin/icap_test_daemon --history): every request is decided by the
categories module, URLs holding "/block" are blocked, and users whose name
starts with "hidden" get the policy "secret".
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR, require, wait_until
from peers import SQUID, Origin, Squid

SERVER = BIN_DIR / "icap_test_daemon"
EVENT_FILE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.monitor$")
CATEGORIES_MODULE = 0x400



@pytest.fixture(autouse=True)
def peers_present():
    require(SERVER.exists(), str(SERVER))
    require(os.path.exists(SQUID), "squid")


# --- peers -------------------------------------------------------------------

# The user name travels to the ICAP service from the client's X-Test-User header.
USER_META = 'adaptation_meta X-Client-Name "%>h{X-Test-User}"'


def get_as(squid, url, user, extra_headers=None):
    """Fetches `url` through Squid as `user`; returns (status, body)."""
    return squid.get(url, {"X-Test-User": user, **(extra_headers or {})})


class IcapService:
    """icap_test_daemon --history in the test's private install root, optionally with
    a tiny tmpfs of `tmpfs_kib` KiB mounted on var/monitor inside its namespace."""

    def __init__(self, root, args=(), tmpfs_kib=None):
        self.root = root
        argv = [str(SERVER), "--history", *args]
        if tmpfs_kib:
            script = (f'mount -t tmpfs -o size={tmpfs_kib}k,mode=0755 hv-monitor /opt/halvetra/var/monitor'
                      ' && exec "$0" "$@"')
            argv = ["/bin/sh", "-c", script, *argv]
        self.proc = root.start(argv, stdin=subprocess.PIPE)
        self.port = int(self._read_line(r"listening (\d+)").group(1))
        # unshare and sh exec the server, so this pid is the server's and
        # /proc/<pid>/root shows its mounts (the tmpfs included).
        self.monitor = Path(f"/proc/{self.proc.pid}/root/opt/halvetra/var/monitor")

    def _read_line(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        seen = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    break
                seen += line
                match = re.search(pattern, line.decode(errors="replace"))
                if match:
                    return match
        raise AssertionError(f"no {pattern!r} from the ICAP service: {seen!r} "
                             f"{self.proc.stderr.read() if self.proc.poll() is not None else ''!r}")

    def stop(self):
        """SIGTERM, then waits for the clean end; returns the files left."""
        self.proc.send_signal(signal.SIGTERM)
        self._read_line(r"stopped")
        # The daemon waits for its standard input to close, so a tmpfs on the
        # monitor folder is still there to read.
        files = self.files()
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0
        return files

    def files(self):
        """{name: bytes} of everything in var/monitor."""
        out = {}
        for entry in os.listdir(self.monitor):
            try:
                out[entry] = (self.monitor / entry).read_bytes()
            except FileNotFoundError:
                pass  # a monitor.now removed after a failed attempt
        return out

    def events(self):
        """Every event of the published files (each must be valid JSON)."""
        events = []
        for name, data in self.files().items():
            if EVENT_FILE.match(name):
                events.extend(json.loads(data.decode("utf-8"))["events"])
        return events


def respmod_answered(port):
    """True when the ICAP service answers a RESPMOD (not a server error)."""
    res = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
    icap = (b"RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n"
            b"Encapsulated: res-hdr=0, null-body=%d\r\n\r\n" % len(res))
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(icap + res)
        answer = s.recv(4096)
    return answer.startswith(b"ICAP/1.0 ") and not answer.startswith(b"ICAP/1.0 5")


def send_reqmod(port, http_head: bytes, user=b"alice"):
    """One REQMOD straight to the ICAP service; returns the ICAP answer's status line."""
    icap = (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n"
            b"X-Client-Name: " + user + b"\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(http_head))
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(icap + http_head)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0]


@pytest.fixture
def origin():
    o = Origin(page=b"hello from the origin\n")
    yield o
    o.close()


def wait_for_events(service, count, what="events"):
    return wait_until(lambda: (lambda ev: ev if len(ev) >= count else None)(service.events()),
                      what=f"{count} {what}")


# --- tests -------------------------------------------------------------------

def test_requests_through_squid_become_events(install_root, origin):
    service = IcapService(install_root, ["--hide", "secret"])
    squid = Squid(service.port, extra_lines=[USER_META])
    try:
        base = f"http://127.0.0.1:{origin.port}"
        status, _ = get_as(squid, f"{base}/hidden/page", "hidden-carol")
        assert status == 200
        wanted = [(f"{base}/news/today.html?x=1", "alice", 200),
                  (f"{base}/block/casino", "bob", 403),
                  (f"{base}/images/a%20b.png", "alice", 200)]
        for url, user, expected_status in wanted:
            status, body = get_as(squid, url, user, {"Referer": f"{base}/"})
            assert status == expected_status, squid.diagnostics()
            if expected_status == 403:
                assert b"blocked" in body

        events = wait_for_events(service, len(wanted))
        by_url = {e["url"]: e for e in events}
        assert sorted(by_url) == sorted(url for url, _, _ in wanted), events
        for url, user, expected_status in wanted:
            e = by_url[url]
            assert e["user_name"] == user
            assert e["policy"] == "e2e"
            assert e["member"] == "e2e-member"
            assert e["module"] == CATEGORIES_MODULE
            assert e["message"] == 2 and e["method"] == 1 and e["level"] == 1
            assert e["verdict"] == (2 if expected_status == 403 else 0)
            assert e["param1"] == ("blocked" if expected_status == 403 else "allowed")
            assert e["host"] == f"127.0.0.1:{origin.port}"
            assert e["referer"] == f"{base}/"
            assert e["user_ip"] == "127.0.0.1"
            assert e["content_type"] == "-"
            assert abs(e["timestamp"] - time.time()) < 120
            assert 0 <= e["duration"] < 60000, "counted from the accept, not from an idle wait"
        assert list(events[0].keys())[:3] == ["timestamp", "iid", "duration"]

        files = service.stop()
        assert files and all(EVENT_FILE.match(n) for n in files), files.keys()
        for name in files:
            assert (install_root.p("var/monitor") / name).stat().st_mode & 0o777 == 0o640
    finally:
        squid.close()


def test_control_bytes_still_give_valid_json(install_root):
    service = IcapService(install_root)
    head = (b"GET http://example.com/a\x01b\x1fc HTTP/1.1\r\nHost: example.com\r\n"
            b"User-Agent: evil\x1b[31m\x7f agent\tend\r\nReferer: http://r.example/\"q\\\r\n\r\n")
    assert send_reqmod(service.port, head).startswith(b"ICAP/1.0 ")
    assert send_reqmod(service.port, b"GET http://example.com/plain HTTP/1.1\r\nHost: example.com\r\n\r\n",
                       user=b"z\x01").startswith(b"ICAP/1.0 ")
    events = wait_for_events(service, 2)
    by_url = {e["url"]: e for e in events}
    odd = by_url["http://example.com/a\x01b\x1fc"]
    assert odd["user_agent"] == "evil\x1b[31m\x7f agent\tend"
    assert odd["referer"] == "http://r.example/\"q\\"
    assert by_url["http://example.com/plain"]["user_name"] == "z\x01"
    raw = b"".join(service.stop().values())
    assert b"\\u0001" in raw and b"\\u001b" in raw and b"\x01" not in raw and b"\x1b" not in raw


def test_bytes_that_are_not_utf8_become_replacement_characters(install_root):
    service = IcapService(install_root)
    head = (b"GET http://example.com/ua HTTP/1.1\r\nHost: example.com\r\n"
            b"User-Agent: Mozilla\xff\xfe/5.0 caf\xc3\xa9\r\n\r\n")
    assert send_reqmod(service.port, head).startswith(b"ICAP/1.0 ")
    events = wait_for_events(service, 1)
    assert events[0]["user_agent"] == "Mozilla\ufffd\ufffd/5.0 caf\u00e9"
    files = service.stop()
    published = [data for name, data in files.items() if EVENT_FILE.match(name)]
    assert published
    for data in published:
        json.loads(data.decode("utf-8"))  # strict: the whole file is UTF-8 and JSON


def test_sigterm_writes_the_last_batch(install_root, origin):
    # The writer's turn is ten minutes away: only the stop can write these.
    service = IcapService(install_root, args=["--history-interval", "600000"])
    squid = Squid(service.port, extra_lines=[USER_META])
    try:
        base = f"http://127.0.0.1:{origin.port}"
        urls = [f"{base}/last/{i}" for i in range(5)]
        for url in urls:
            assert get_as(squid, url, "dave")[0] == 200
    finally:
        squid.close()
    assert not [name for name in service.files() if EVENT_FILE.match(name)], "written before the stop"
    files = service.stop()
    events = [e for name, data in files.items() if EVENT_FILE.match(name)
              for e in json.loads(data)["events"]]
    assert sorted(e["url"] for e in events) == sorted(urls)
    assert "monitor.now" not in files


def test_full_disk_loses_no_event_once_space_returns(install_root, origin):
    service = IcapService(install_root, tmpfs_kib=64)
    squid = Squid(service.port, extra_lines=[USER_META])
    try:
        # Fill the tiny monitor folder to the last byte.
        filler = service.monitor / "filler"
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        base = f"http://127.0.0.1:{origin.port}"
        urls = [f"{base}/full/{i}" for i in range(20)]
        for url in urls:
            assert get_as(squid, url, "erin")[0] == 200

        install_root.wait_for_log("history::writer - cannot write a monitor event file in /opt/halvetra/var/monitor")
        assert "[erro]" in install_root.log()
        assert not [n for n in service.files() if EVENT_FILE.match(n)], "nothing partial is published"

        filler.unlink()
        events = wait_for_events(service, len(urls))
        assert sorted(e["url"] for e in events) == sorted(urls)
        install_root.wait_for_log("history::writer - monitor event files are written again")
        files = service.stop()
        assert "monitor.now" not in files
        got = [e["url"] for name, data in files.items() if EVENT_FILE.match(name)
               for e in json.loads(data)["events"]]
        assert sorted(got) == sorted(urls), "each event exactly once"
    finally:
        squid.close()


def test_responses_through_squid_become_events(install_root, origin):
    service = IcapService(install_root)
    assert respmod_answered(service.port)
    squid = Squid(service.port, respmod=True, extra_lines=[USER_META])
    try:
        url = f"http://127.0.0.1:{origin.port}/respmod/page.txt"
        status, body = get_as(squid, url, "frank")
        assert (status, body) == (200, b"hello from the origin\n"), squid.diagnostics()
        # The probe above left a RESPMOD event of its own (no request, no URL).
        def both_events():
            mine = [e for e in service.events() if e["url"] == url]
            return mine if len(mine) >= 2 else None

        events = wait_until(both_events, what="the request's two events")
        assert sorted(e["message"] for e in events) == [2, 3], events
        response_event = next(e for e in events if e["message"] == 3)
        assert response_event["user_name"] == "frank"
        assert response_event["method"] == 1 and response_event["host"] == f"127.0.0.1:{origin.port}"
        assert response_event["content_type"] == "text/plain"
        assert response_event["param1"] == "response"
        assert response_event["level"] in (1, 2, 4)
        if response_event["level"] == 1:
            assert response_event["size_approx"] in (0, len(body))
        else:
            assert response_event["size"] == len(body) and response_event["size_approx"] == 0
        service.stop()
    finally:
        squid.close()
