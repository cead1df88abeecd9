"""hvgsbd, the URL reputation daemon, against a fake Safe Browsing v4 service
on loopback: a listed URL is reported with its threat type, a partial update
removes and adds prefixes, a bad checksum forces a full update, and the local
database survives a restart."""
import base64
import json
import signal
import socket
import urllib.error
import urllib.request

import pytest

from conftest import free_port, wait_until
from google_fakes import new_fake_google, start_lookup_daemon, stop_lookup_daemon, trusting

DATABASE = "var/spool/safe_browsing/google_safe_browsing.db4"


def request(port, target, body=None, method="POST"):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    call = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=data, method=method)
    try:
        with urllib.request.urlopen(call, timeout=20) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def check(port, url):
    status, body = request(port, "/check/request", {"request": {"url": url}})
    assert status == 200, body
    assert body.endswith("\n")
    answer = json.loads(body)
    assert answer["url"] == url
    return answer


def status(port):
    code, body = request(port, "/status", method="GET")
    assert code == 200 and not body.endswith("\n")
    return json.loads(body)


def write_settings(root, port, endpoint, key="test-api-key", **switches):
    settings = {"api_key": key, "daemon_port": port, "helper_verbose": False, "check_malware": True,
                "check_social": True, "check_unwanted_soft": False, "cache_clean": 0, "api_endpoint": endpoint}
    settings.update(switches)
    root.write("etc/antivirus/safe_browsing.json", json.dumps(settings))


def start_hvgsbd(root, ca, port):
    return start_lookup_daemon(root, ca, "hvgsbd", port)


def stop_hvgsbd(proc):
    stop_lookup_daemon(proc, "Halvetra Google Safe Browsing Daemon")


def malware_state(update_request):
    for wanted in update_request["listUpdateRequests"]:
        if wanted["threatType"] == "MALWARE":
            return base64.b64decode(wanted.get("state", "")).decode()
    return None


def wait_for_version(google, version):
    """Until the client asks with the given malware list version as its state."""
    lists = google.safe_browsing
    wait_until(lambda: any(malware_state(r) == str(version) for r in lists.update_requests),
               what=f"an update request at version {version}")


@pytest.fixture
def google():
    fake = new_fake_google()
    yield fake
    fake.remove()


def test_lookups_updates_checksum_and_restart(install_root, google):
    root = install_root
    lists = google.safe_browsing
    lists.list_url("MALWARE", "evil.test/")
    lists.list_url("SOCIAL_ENGINEERING", "phish.test/login")
    port = free_port()
    write_settings(root, port, google.url + "/v4")
    daemon = start_hvgsbd(root, google.ca, port)
    log = daemon.log()
    assert "Malware protection list is enabled..." in log and "Social engineering protection list" in log
    assert "Unwanted software" not in log and "test-api-key" not in log

    # Ready once the first update has filled the lists.
    wait_until(lambda: request(port, "/check/request", {"request": {"url": "http://fine.test/"}})[0] == 200,
               what="the first list update")
    waited = status(port)["Stats"]["QueriesFail"]  # lookups asked before the lists were there
    assert lists.update_answers[0]["responseType"] == "FULL_UPDATE"
    first = lists.update_requests[0]
    assert first["client"] == {"clientId": "vorquell-halvetra-hvgsbd", "clientVersion": "7.1.0.3141"}

    answer = check(port, "http://www.Evil.test/some/page.html?x=1#top")
    assert answer["safe"] is False
    assert answer["threats"] == [{"pattern": "evil.test/", "threat_type": 1, "platform_type": 6,
                                  "threat_entry_type": 1}]
    assert check(port, "http://phish.test/login")["threats"][0]["threat_type"] == 2
    assert check(port, "http://evil.test/")["safe"] is False
    assert check(port, "http://fine.test/a")["safe"] is True
    stats = status(port)["Stats"]
    assert (stats["QueriesByAPI"], stats["QueriesByCache"], stats["QueriesFail"]) == (2, 1, waited), stats
    assert stats["QueriesByDatabase"] >= 2
    asked = lists.find_requests[0]
    assert asked["client"]["clientId"] == "vorquell-halvetra-hvgsbd"
    assert set(asked["threatInfo"]["threatTypes"]) == {"MALWARE", "SOCIAL_ENGINEERING"}

    # A partial update: evil.test/ removed, bad.test/x added.
    lists.unlist_url("MALWARE", "evil.test/")
    lists.list_url("MALWARE", "bad.test/x")
    newest = len(lists.versions["MALWARE"]) - 1
    wait_for_version(google, newest)
    partial = [a for a in lists.update_answers if a["threatType"] == "MALWARE" and "removals" in a]
    assert partial and partial[0]["responseType"] == "PARTIAL_UPDATE"
    assert check(port, "http://evil.test/")["safe"] is True
    assert check(port, "http://bad.test/x?q")["threats"][0]["pattern"] == "bad.test/x"

    # A bad checksum empties the list; the next request starts from no state.
    before = len(lists.update_requests)
    lists.bad_checksum_once = True
    lists.list_url("MALWARE", "worse.test/")
    newest = len(lists.versions["MALWARE"]) - 1
    wait_for_version(google, newest)
    after = [malware_state(r) for r in lists.update_requests[before:]]
    assert "" in after, after
    assert after.index("") < after.index(str(newest))
    assert check(port, "http://worse.test/")["safe"] is False
    assert "checksum mismatch, a full update follows" in daemon.log()
    stop_hvgsbd(daemon)
    assert root.p(DATABASE).exists()

    # Restarted without the service: the database answers at once; a prefix hit needs the service.
    google.close()
    daemon = start_hvgsbd(root, google.ca, port)
    assert check(port, "http://fine.test/")["safe"] is True
    code, body = request(port, "/check/request", {"request": {"url": "http://worse.test/"}})
    assert code == 500 and "test-api-key" not in body, body
    stats = status(port)
    assert stats["Stats"]["QueriesByDatabase"] == 1 and stats["Stats"]["QueriesFail"] == 1
    stop_hvgsbd(daemon)


def test_no_key_answers_safe_and_start_failures(install_root, google):
    root = install_root
    port = free_port()
    write_settings(root, port, google.url + "/v4", key="")
    daemon = start_hvgsbd(root, google.ca, port)
    assert "No APIKey provided, safe browser will consider all URLs as clean." in daemon.log()
    assert check(port, "http://evil.test/") == {"safe": True, "url": "http://evil.test/", "threats": None}
    assert request(port, "/check/request", b"") == (400, "Body cannot be parsed as JSON\n")
    assert request(port, "/check/request", method="GET") == (400, "invalid method\n")
    assert request(port, "/check", {}) == (404, "404 page not found\n")
    assert status(port) == {"Stats": {"QueriesByDatabase": 0, "QueriesByCache": 0, "QueriesByAPI": 0,
                                      "QueriesFail": 0, "DatabaseUpdateLag": 0},
                            "Error": "no API key is set: every URL is answered as safe"}
    daemon.send_signal(signal.SIGHUP)
    wait_until(lambda: "Configuration reload signal handled successfully." in daemon.log(), what="reload")
    assert "Safe Browser reloading is not supported. Please do full restart." in daemon.log()
    stop_hvgsbd(daemon)
    assert not google.safe_browsing.update_requests, "no key, no client"

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        write_settings(root, taken.getsockname()[1], google.url + "/v4")
        proc = root.start(trusting(google.ca, "hvgsbd"))
        _, err = proc.communicate(timeout=20)
        assert proc.returncode == 1, err
        assert b"Halvetra Google Safe Browsing Daemon cannot start, error: cannot listen on" in err
