"""hvicapd filtering for real through a private Squid, with the sample install
root: each user gets the policy the configuration names (user name, client
subnet, directory group, schedule), and that policy's checks decide. Every
decided transaction becomes an activity event with its policy, member, module
and categories."""
import datetime
import os
import signal
import subprocess
import sys

import pytest

from conftest import (SOURCE_DIR, configure_hvicapd, edit_json, event_for, require, start_hvicapd, stop_hvicapd,
                      write_json)
from peers import SitesOrigin, Squid

sys.path.insert(0, str(SOURCE_DIR / "tests" / "peers"))
from ldap_peers import Slapd, slapd_available  # noqa: E402

SITES = ["casino.example", "games.example", "proxy.example", "news.example", "ads.example", "plain.example",
         "www.play.test", "ads.tracker.example", "search.example"]
# The user name travels to hvicapd from the client's X-Test-User header.
USER_META = 'adaptation_meta X-Client-Name "%>h{X-Test-User}"'
MODULE_CATEGORIES = 0x400
MODULE_ADBLOCK = 0x4
MODULE_CUSTOM = 0x800
MODULE_HTTP_RULES = 0x1000



def schedule_for(day):
    names = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"]
    return [{"days": {n: n == names[day] for n in names}, "from": {"hours": 0, "minutes": 0},
             "to": {"hours": 23, "minutes": 59}}]


@pytest.fixture
def ldap_server():
    require(slapd_available(), "slapd with ldap-utils")
    server = Slapd({"carol": ["Staff"], "dave": ["Other"]})
    yield server
    server.close()


@pytest.fixture
def filtering(install_root, ldap_server):
    """The sample root with: every clean transaction stored, bypassing allowed in
    "default", the history of "Sales" shown, a loopback subnet in "lab", user "timmy" in "kids" (today only)
    and in "lab", and the directory pointed at the test's slapd."""
    port = configure_hvicapd(install_root)
    edit_json(install_root, "etc/traffic/monitor.json", lambda d: d["persistent"].update(store_clean=True))
    edit_json(install_root, "etc/trelvik/policies/default/policy.json", lambda d: d.update(bypass_allowed=True))
    edit_json(install_root, "etc/trelvik/policies/Sales/policy.json", lambda d: d.update(hide_history=False))
    write_json(install_root, "etc/trelvik/policies/lab/members/user_ip_subnet.json",
               [{"value": "192.168.20.0/24"}, {"value": "fd00:20::/64"}, {"value": "127.0.0.64/26"}])
    write_json(install_root, "etc/trelvik/policies/lab/members/user_name.json", [{"value": "timmy"}])
    write_json(install_root, "etc/trelvik/policies/kids/members/user_name.json", [{"value": "Timmy"}])
    write_json(install_root, "etc/trelvik/policies/kids/schedule.json", schedule_for(datetime.date.today().weekday()))
    write_json(install_root, "etc/squid/auth_domain.json", {
        "dc1addr": "127.0.0.1", "dc1port": ldap_server.port, "dc2addr": "127.0.0.1", "dc2port": ldap_server.port,
        "bind_user": ldap_server.bind_dn, "bind_pass": ldap_server.bind_password, "base_dn": ldap_server.BASE})
    write_json(install_root, "etc/trelvik/policies/staff/members/user_ldap.json",
               [{"name": "Staff", "dn": ldap_server.group_dn("Staff"), "recursive": False}])
    pid = start_hvicapd(install_root, port)
    install_root.wait_for_log("filtering services")
    origin = SitesOrigin()
    hosts = install_root.write("squid_hosts", "".join(f"127.0.0.1 {s}\n" for s in SITES))
    squid = Squid(port, respmod=True, extra_lines=[USER_META, f"hosts_file {hosts}"],
                  clients="127.0.0.0/8")
    yield install_root, pid, origin, squid
    squid.close()
    origin.close()
    stop_hvicapd(install_root, pid)


def fetch(squid, origin, site, path="/", user=None, source="127.0.0.1", headers=()):
    url = f"http://{site}:{origin.port}{path}"
    args = ["--interface", source]
    if user:
        args += ["-H", f"X-Test-User: {user}"]
    for h in headers:
        args += ["-H", h]
    status, head, body = squid.fetch(url, *args)
    return url, status, head, body


def test_policies_select_and_decide_through_squid(filtering):
    root, pid, origin, squid = filtering
    cases = [
        # (what, site, path, user, client address, status, policy, member)
        ("an allowed page", "news.example", "/today", None, "127.0.0.1", 200, "default", "default"),
        ("a blocked category", "casino.example", "/", None, "127.0.0.1", 403, "default", "default"),
        ("an ad-block hit", "ads.example", "/banner", None, "127.0.0.1", 403, "default", "default"),
        # Sales (by user name) blocks games but not gambling.
        ("user name: games blocked", "games.example", "/", "alice", "127.0.0.1", 403, "sales", "alice"),
        ("user name: gambling allowed", "casino.example", "/a", "ALICE", "127.0.0.1", 200, "sales", "alice"),
        # lab (by a loopback subnet) has an empty member text, written "-".
        ("subnet", "casino.example", "/lab", None, "127.0.0.70", 403, "lab", "-"),
        # staff (directory group) does not block proxies; the default does.
        ("directory group", "proxy.example", "/", "carol", "127.0.0.1", 200, "staff", "Staff"),
        ("not in the group", "proxy.example", "/d", "dave", "127.0.0.1", 403, "default", "default"),
        # kids is active today only and outranks lab.
        ("schedule", "plain.example", "/t", "timmy", "127.0.0.1", 200, "kids", "timmy"),  # names are kept lower-cased
        # kids blocks the sample's custom list; Sales an address rule.
        ("custom list", "www.play.test", "/", "timmy", "127.0.0.1", 403, "kids", "timmy"),
        ("HTTP rule", "ads.tracker.example", "/x", "alice", "127.0.0.1", 403, "sales", "alice"),
        # lab turns safe search on: the search goes on with the safe-search switch.
        ("safe search", "search.example", "/search?q=cats", None, "127.0.0.70", 200, "lab", "-"),
    ]
    for what, site, path, user, source, status, policy, member in cases:
        url, got, head, body = fetch(squid, origin, site, path, user, source)
        assert got == status, (what, head, body[:300], squid.diagnostics())
        if status == 403:
            assert "X-Halvetra-Version: " in head, (what, head)  # the block page, not a Squid error
        event = event_for(root, url)
        assert (event["policy"], event["member"]) == (policy, member), (what, event)
        if status == 403:
            assert event["module"] in (MODULE_CATEGORIES, MODULE_ADBLOCK, MODULE_CUSTOM, MODULE_HTTP_RULES), \
                (what, event)

    blocked = event_for(root, f"http://casino.example:{origin.port}/")
    assert blocked["module"] == MODULE_CATEGORIES and blocked["categories"] != 0, blocked
    assert event_for(root, f"http://ads.example:{origin.port}/banner")["module"] == MODULE_ADBLOCK
    assert event_for(root, f"http://www.play.test:{origin.port}/")["module"] == MODULE_CUSTOM
    assert event_for(root, f"http://ads.tracker.example:{origin.port}/x")["module"] == MODULE_HTTP_RULES
    searched = [r["path"] for r in origin.received if r["path"].startswith("/search")]
    assert searched and "safe=active" in searched[-1], searched

    # The hidden ad element: the page arrives with the element styled away.
    url, got, head, body = fetch(squid, origin, "news.example", "/ad-page")
    assert got == 200 and b"Story text." in body, (head, body)
    assert b"display:none" in body and b"Buy now" in body, body

    # A reload with the kids schedule moved to tomorrow: timmy falls to lab.
    write_json(root, "etc/trelvik/policies/kids/schedule.json",
               schedule_for((datetime.date.today().weekday() + 1) % 7))
    os.kill(pid, signal.SIGHUP)
    root.wait_for_log("filtering services reloaded successfully, new configuration applied.")
    url, got, _, _ = fetch(squid, origin, "plain.example", "/t2", "timmy")
    assert got == 200
    event = event_for(root, url)
    assert (event["policy"], event["member"]) == ("lab", "timmy"), event


def test_a_bypass_token_opens_the_site_and_never_reaches_it(filtering):
    root, pid, origin, squid = filtering
    url, got, head, _ = fetch(squid, origin, "casino.example", "/before")
    assert got == 403
    url, got, head, body = fetch(squid, origin, "casino.example", "/bypass", headers=[
        "X-Halvetra-ByPass: let-me-in", "Cookie: theme=dark; X-Halvetra-ByPass=let-me-in"])
    assert got == 200 and body.startswith(b"hello from casino.example"), (head, body)
    arrived = [r for r in origin.received if r["path"] == "/bypass"][-1]["headers"]
    assert not [h for h in arrived if h.lower() == "x-halvetra-bypass"], arrived
    assert arrived.get("Cookie") == "theme=dark", arrived
    # The grant holds for the user's next requests without a token.
    url, got, _, _ = fetch(squid, origin, "casino.example", "/after")
    assert got == 200
    event = event_for(root, url)
    assert event["policy"] == "default" and event["flags"] != 63, event
