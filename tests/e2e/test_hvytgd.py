"""hvytgd, the video lookup daemon, in front of a fake YouTube Data API on
loopback: hvicapd's video rules through a private Squid (a video of a blocked
category is blocked, one of another category passes), the cache file it
writes, and a restart that answers from that file without the API."""
import json
import os
import signal
import socket
import urllib.error
import urllib.request

import pytest

from conftest import configure_hvicapd, free_port, start_hvicapd, stop_hvicapd, wait_until
from google_fakes import new_fake_google, start_lookup_daemon, stop_lookup_daemon, trusting
from peers import Origin, Squid

CACHE = "var/spool/youtube_cache/videos.json"


def http_get(port, target, method="GET"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", method=method)
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def write_settings(root, port, endpoint, key="test-api-key"):
    root.write("etc/trelvik/youtube.json", json.dumps(
        {"APIKey": key, "DaemonPort": port, "Verbose": False, "CacheExpiration": 3600, "APIEndpoint": endpoint}))


def start_hvytgd(root, ca, port):
    return start_lookup_daemon(root, ca, "hvytgd", port)


def stop_hvytgd(proc):
    stop_lookup_daemon(proc, "Halvetra YouTube Guard Daemon")


@pytest.fixture
def google():
    fake = new_fake_google()
    fake.add_video("restrict001", "UCgames", 20, title="Games & <more>")
    fake.add_video("fine0000001", "UCmusic", 10)
    yield fake
    fake.remove()


def test_video_rules_through_squid_with_the_cache_and_a_restart_without_the_api(install_root, google):
    root = install_root
    icap_port = configure_hvicapd(root)
    yt_port = free_port()
    write_settings(root, yt_port, google.url + "/youtube/v3")
    root.write("etc/trelvik/policies/default/rules/youtube.json", json.dumps(
        {"enable": True, "action": 0, "restrictions": 0,
         "rules": {"blocked_categories": [{"category_id": 20, "category_name": "Gaming", "blocked": True}]}}))
    # A fresh daemon: the folder is there, the sample's cache file is not.
    os.makedirs(root.p("var/spool/youtube_cache"), exist_ok=True)
    root.p(CACHE).unlink(missing_ok=True)

    ytgd = start_hvytgd(root, google.ca, yt_port)
    assert f"Warning: cannot seed cache with videos from file /opt/halvetra/{CACHE}, error: " in ytgd.log(), \
        ytgd.log()
    assert f"Read 0 cached video entries from file /opt/halvetra/{CACHE}" in ytgd.log()
    assert "APIKey:(set)" in ytgd.log() and "test-api-key" not in ytgd.log()

    pid = start_hvicapd(root, icap_port)
    origin = Origin()
    hosts = root.write("squid_hosts", "127.0.0.1 www.youtube.com\n")
    squid = Squid(icap_port, extra_lines=[f"hosts_file {hosts}"])
    try:
        status, _, body = squid.fetch(f"http://www.youtube.com:{origin.port}/watch?v=restrict001")
        assert status == 403, body
        assert b"Gaming" in body or b"restrict001" in body
        status, _, body = squid.fetch(f"http://www.youtube.com:{origin.port}/watch?v=fine0000001")
        assert (status, body) == (200, b"hello from origin\n")
    finally:
        squid.close()
        origin.close()
        stop_hvicapd(root, pid)

    # The key travelled in its header only.
    asked = [r for r in google.video_requests if r["path"] == "/youtube/v3/videos"]
    assert [r["query"]["id"][0] for r in asked] == ["restrict001", "fine0000001"]
    assert all(r["headers"].get("X-Goog-Api-Key") == "test-api-key" and "key" not in r["query"] for r in asked)
    assert all(r["query"]["part"] == ["snippet"] for r in asked)

    # The first addition was saved at once; the second (within 300 s) waits for the stop.
    cached = json.loads(root.p(CACHE).read_text())
    assert [e["Video"]["id"] for e in cached] == ["restrict001"]
    assert "Too early to write cache to disk." in ytgd.log()
    stop_hvytgd(ytgd)
    cached = json.loads(root.p(CACHE).read_text())
    assert [e["Video"]["id"] for e in cached] == ["restrict001", "fine0000001"]
    assert cached[0]["Video"]["snippet"]["categoryId"] == "20"
    assert "description" not in cached[0]["Video"]["snippet"], "empty members are left out"
    assert root.p(CACHE + ".bak").exists() and not root.p(CACHE + ".new").exists()

    # Without the API, the restarted daemon answers from its file.
    google.close()
    ytgd = start_hvytgd(root, google.ca, yt_port)
    assert f"Read 2 cached video entries from file /opt/halvetra/{CACHE}" in ytgd.log()
    status, kind, body = http_get(yt_port, "/find/video?v=restrict001")
    assert (status, kind) == (200, "application/json") and body.endswith("}\n")
    answer = json.loads(body)["response"]
    assert answer["RequestedVideoID"] == "restrict001" and answer["Video"]["snippet"]["channelId"] == "UCgames"
    assert "\\u0026 \\u003cmore\\u003e" in body
    status, _, body = http_get(yt_port, "/find/video?v=unknown")
    assert status == 500 and "test-api-key" not in body
    status, _, body = http_get(yt_port, "/status", method="POST")
    assert status == 200 and not body.endswith("\n")
    assert json.loads(body) == {"Stats": {"SuccededRequestsTotal": 1, "FailedRequestsTotal": 1,
                                          "RequestsViaYouTubeApi": 0, "RequestsViaCache": 1, "CachedEntries": 2},
                                "Error": ""}
    stop_hvytgd(ytgd)


def test_start_failures_reload_and_http_errors(install_root, google):
    root = install_root
    port = free_port()
    # No settings file: the start fails with status 1.
    proc = root.start(trusting(google.ca, "hvytgd"))
    _, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    assert b"Halvetra YouTube Guard Daemon cannot start, error: " in err

    # A port that is taken fails the start too.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        write_settings(root, taken.getsockname()[1], google.url + "/youtube/v3")
        proc = root.start(trusting(google.ca, "hvytgd"))
        _, err = proc.communicate(timeout=20)
        assert proc.returncode == 1 and b"cannot listen on 127.0.0.1:" in err, err

    write_settings(root, port, google.url + "/youtube/v3", key="wrong-key")
    ytgd = start_hvytgd(root, google.ca, port)
    assert b"Halvetra YouTube Guard Daemon 7.1.0.3141 (amd64, linux, ubuntu18) is starting..." in \
        ytgd.log().encode()
    cases = [
        ("POST", "/find/video?v=x", 400, "invalid method\n"),
        ("GET", "/find/video", 400, "query param 'v' is missing\n"),
        ("GET", "/status/", 404, "404 page not found\n"),
        ("GET", "/find/video?v=restrict001", 500,
         "googleapi: Error 403: API key not valid. Please pass a valid API key., badRequest\n"),
    ]
    for method, target, code, text in cases:
        status, kind, body = http_get(port, target, method)
        assert (status, kind, body) == (code, "text/plain; charset=utf-8", text), target

    # A reload takes the new key; the port stays.
    write_settings(root, free_port(), google.url + "/youtube/v3")
    ytgd.send_signal(signal.SIGHUP)
    wait_until(lambda: "Configuration reload signal handled successfully." in ytgd.log(), what="reload")
    assert "Application object successfully reloaded configuration." in ytgd.log()
    status, _, body = http_get(port, "/find/video?v=restrict001")
    assert status == 200, body
    stop_hvytgd(ytgd)
