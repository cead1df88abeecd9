"""LDAP group membership against real directory servers on loopback.

The LDAP library is driven through bin/ldap_probe (one JSON line per lookup).
slapd serves direct groups over plain LDAP and LDAPS; a Samba AD domain
controller, in a network namespace of its own, serves nested groups through
the in-chain matching rule.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BIN_DIR, SOURCE_DIR, configure_hvicapd, require, start_hvicapd, stop_hvicapd, wait_until
from peers import raw_exchange

sys.path.insert(0, str(SOURCE_DIR / "tests" / "peers"))
from ldap_peers import BlackHole, SambaDC, Slapd, samba_available, slapd_available  # noqa: E402

PROBE = BIN_DIR / "ldap_probe"



def probe(args, password, wrap=lambda argv: argv, timeout=60):
    argv = wrap([str(PROBE), *[str(a) for a in args]])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, HV_LDAP_BIND_PASSWORD=password))
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


# --- slapd -------------------------------------------------------------------

@pytest.fixture(scope="module")
def slapd():
    require(PROBE.exists(), "bin/ldap_probe")
    require(slapd_available(), "slapd with ldap-utils")
    server = Slapd({"alice": ["Staff"], "bob": ["Other"], "odd*)(name": ["Staff"]})
    # A value with a NUL byte inside (base64 in LDIF: "nul", NUL, "tail").
    server.add(f"dn: uid=nul,ou=people,{server.BASE}\nobjectClass: inetOrgPerson\n"
               "objectClass: hvDirectoryAccount\nuid: nul\ncn: nul\nsn: nul\nsAMAccountName: nulcut\n"
               "userPrincipalName:: bnVsAHRhaWw=\n")
    yield server
    server.close()


def settings(slapd, dc1=None, dc2=None, groups=("Staff",), extra=()):
    args = ["--dc1", dc1 or f"127.0.0.1:{slapd.port}", "--bind-user", slapd.bind_dn, "--base", slapd.BASE]
    if dc2:
        args += ["--dc2", dc2]
    for g in groups:
        args += ["--group", f"{g}={slapd.group_dn(g)}"]
    return args + list(extra)


def lookup(slapd, users, **kw):
    return probe(settings(slapd, **kw) + ["lookup", *users], slapd.bind_password)


def test_direct_membership_and_escaped_names(slapd):
    cases = [
        # user name, code, group
        ("alice", 1, "Staff"),
        ("alice@corp.test", 1, "Staff"),  # found through userPrincipalName
        ("alice@elsewhere.test", 1, "Staff"),  # found through the name part
        ("bob", 0, ""),
        ("nobody", 0, ""),
        # A literal name with filter characters matches only its own entry ...
        ("odd*)(name", 1, "Staff"),
        # ... and such characters never widen the search to other entries.
        ("*", 0, ""),
        ("*)(sAMAccountName=*", 0, ""),
        ("bob)(|(sAMAccountName=alice", 0, ""),
    ]
    got = lookup(slapd, [c[0] for c in cases])
    for (user, code, group), r in zip(cases, got):
        assert (r["user"], r["code"], r["group_name"]) == (user, code, group)
        if code == 1:
            assert r["detail"] == slapd.group_dn(group)
    escaped = next(r for r in got if r["user"] == "*)(sAMAccountName=*")
    assert escaped["tried_filters"] == [
        "(&(|(userPrincipalName=\\2a\\29\\28sAMAccountName=\\2a)(sAMAccountName=\\2a\\29\\28sAMAccountName=\\2a))"
        f"(memberOf={slapd.group_dn('Staff')}))"]


def test_first_group_by_name_decides(slapd):
    [r] = lookup(slapd, ["alice"], groups=("Staff", "Other", "Admins-missing"))
    assert (r["code"], r["group_name"]) == (1, "Staff")
    [r] = lookup(slapd, ["bob"], groups=("Staff", "Other"))
    assert (r["code"], r["group_name"]) == (1, "Other")


def test_failover_between_controllers(slapd):
    up = f"127.0.0.1:{slapd.port}"
    down, also_down = f"127.0.0.2:{slapd.port}", f"127.0.0.3:{slapd.port}"  # nothing listens there
    [r] = lookup(slapd, ["alice"], dc1=down, dc2=up)
    assert (r["code"], r["group_name"]) == (1, "Staff")
    [r] = lookup(slapd, ["alice"], dc1=down, dc2=also_down)
    assert r["code"] == 3
    assert r["detail"] == (f"cannot bind to LDAP host with user name '{slapd.bind_dn}', error -1, "
                           "error_str Can't contact LDAP server")
    # An empty host is no server: nothing is asked of whatever the library's
    # own configuration would fall back to.
    [r] = lookup(slapd, ["alice"], dc1=f":{slapd.port}")
    assert r["code"] == 3
    assert r["detail"] == "ldap::connection::constructor - no host configured for the domain controller"


@pytest.mark.parametrize("answer_bind, detail", [
    (False, "cannot bind to LDAP host with user name '{bind}', error -5, error_str Timed out"),
    (True, "ldap::connection::perform_search - timeout while searching for filter {filter}"),
])
def test_a_silent_server_times_out_with_code_2(slapd, answer_bind, detail):
    hole = BlackHole(answer_bind=answer_bind)
    try:
        [r] = lookup(slapd, ["alice"], dc1=f"127.0.0.1:{hole.port}", extra=["--timeout", "2"])
    finally:
        hole.close()
    assert r["code"] == 2
    filter_text = ("(&(|(userPrincipalName=alice)(sAMAccountName=alice))"
                   f"(memberOf={slapd.group_dn('Staff')}))")
    assert r["detail"] == detail.format(bind=slapd.bind_dn, filter=filter_text)
    # Bounded by the configured timeout, not by the silent server.
    assert r["seconds"] < 10


@pytest.mark.parametrize("init_type", ["0", "2"])
def test_ldaps_verifies_the_server_against_the_configured_ca(slapd, init_type):
    tls = f"127.0.0.1:{slapd.tls_port}"
    [r] = lookup(slapd, ["alice"], dc1=tls,
                 extra=["--type", "2", "--ca-file", slapd.ca, "--init-type", init_type])
    assert (r["code"], r["group_name"]) == (1, "Staff")
    [r] = lookup(slapd, ["alice"], dc1=tls,
                 extra=["--type", "2", "--ca-file", slapd.wrong_ca, "--init-type", init_type])
    assert r["code"] == 3
    assert r["detail"].startswith(f"cannot bind to LDAP host with user name '{slapd.bind_dn}', error -1")


def search(slapd, filter_text, *attributes, base=None, password=None):
    args = ["--dc1", f"127.0.0.1:{slapd.port}", "--bind-user", slapd.bind_dn, "--base", base or slapd.BASE,
            "search", filter_text, *attributes]
    [out] = probe(args, slapd.bind_password if password is None else password)
    return out


def test_search_results_and_refusals(slapd):
    found = search(slapd, "(sAMAccountName=alice)", "sAMAccountName", "memberOf")
    assert found["entries"] == [{"dn": "uid=user0,ou=people,dc=corp,dc=test",
                                 "fields": {"sAMAccountName": ["alice"],
                                            "memberOf": [slapd.group_dn("Staff")]}}]
    assert search(slapd, "(sAMAccountName=alice)", "sAMAccountName", base="ou=absent,dc=corp,dc=test") == \
        {"entries": []}
    # Values are cut at their first NUL byte.
    assert search(slapd, "(sAMAccountName=nulcut)", "userPrincipalName")["entries"][0]["fields"] == \
        {"userPrincipalName": ["nul"]}
    refusals = [
        ((), "ldap::connection::search - cannot search for filter '(sAMAccountName=alice)' because no attributes "
             "specified"),
        (("sAMAccountName", "mail"), "searching for attribute mail was not tested!"),
        (("samaccountname",), "searching for attribute samaccountname was not tested!"),
    ]
    for attributes, error in refusals:
        assert search(slapd, "(sAMAccountName=alice)", *attributes) == {"error": error, "timeout": False}
    bad = search(slapd, "(sAMAccountName=alice)", "sAMAccountName", password="wrong-password-x")
    assert bad == {"error": f"cannot bind to LDAP host with user name '{slapd.bind_dn}', error 49, "
                            "error_str Invalid credentials", "timeout": False}


# --- Samba AD DC ---------------------------------------------------------------

@pytest.fixture(scope="module")
def samba():
    require(PROBE.exists(), "bin/ldap_probe")
    require(samba_available(), "samba (AD DC)")
    dc = SambaDC(users={"alice": ["Inner"], "bob": ["Elsewhere"]}, nested={"Inner": ["Outer"]})
    yield dc
    dc.close()


def test_nested_group_through_the_in_chain_rule(samba):
    def ask(flag, group, users):
        args = ["--dc1", "127.0.0.1:389", "--bind-user", samba.bind_user, "--base", samba.BASE,
                flag, f"{group}={samba.group_dn(group)}", "lookup", *users]
        return [(r["user"], r["code"], r["group_name"])
                for r in probe(args, samba.USER_PASSWORD, wrap=samba.in_namespace)]

    assert ask("--nested-group", "Outer", ["alice", "alice@corp.test", "bob"]) == [
        ("alice", 1, "Outer"), ("alice@corp.test", 1, "Outer"), ("bob", 0, "")]
    # Without the recursive flag only direct membership counts.
    assert ask("--group", "Outer", ["alice"]) == [("alice", 0, "")]
    assert ask("--group", "Inner", ["alice"]) == [("alice", 1, "Inner")]


# --- hvicapd -------------------------------------------------------------------

PLAIN_BIND_WARNING = ("[warn] LDAP simple bind of 'CN=filter,OU=Service,DC=corp,DC=example' to port {port} is not "
                      "encrypted and sends the bind password in clear; use LDAPS (port 636 or 3269)")


def test_daemon_warns_of_a_plain_simple_bind_and_never_logs_the_password(install_root):
    install_root.install_sample()
    domain = install_root.p("etc/squid/auth_domain.json")
    settings_plain = json.loads(domain.read_text())
    assert settings_plain["dc1port"] == 389 and settings_plain["bind_pass"]

    def run_daemon():
        pid = install_root.start_daemon()
        install_root.wait_for_log("need to create filtering services, creating...", count=runs)
        install_root.signal(pid, signal.SIGTERM)
        install_root.wait_for_exit(pid)
        # A clean stop removes the pid file.
        assert not install_root.pid_file().exists()

    runs = 1
    run_daemon()
    # The same settings over LDAPS make no warning.
    install_root.write("etc/squid/auth_domain.json", json.dumps(dict(settings_plain, dc1port=636, dc2port=636)))
    install_root.write("etc/ldaps.pem", "")
    runs = 2
    run_daemon()
    log = install_root.log()
    assert log.count("Halvetra is stopped") == 2
    assert log.count(PLAIN_BIND_WARNING.format(port=389)) == 1, log
    assert "636 is not encrypted" not in log
    assert settings_plain["bind_pass"] not in log


# --- a directory that stops answering --------------------------------------------

def icap_reqmod(user=None):
    http = b"GET http://news.example/ HTTP/1.1\r\nHost: news.example\r\n\r\n"
    return (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nConnection: close\r\n"
            + (f"X-Client-Username: {user}\r\n".encode() if user else b"") + b"X-Client-IP: 127.0.0.1\r\n"
            + f"Encapsulated: req-hdr=0, null-body={len(http)}\r\n\r\n".encode() + http)


def connections_to(port):
    """Connections from this machine to `port` (a stopped slapd leaves them in its accept queue)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return len(out.splitlines())


def test_a_stopped_directory_holds_up_only_the_lookups_that_need_it(install_root, slapd):
    require(shutil.which("ss"), "ss (iproute2)")
    # Two ICAP threads: look-ups held on them would stall every other request.
    port = configure_hvicapd(install_root, icap_threads=2, icap_logging=0)
    install_root.write("etc/squid/auth_domain.json", json.dumps({
        "dc1addr": "127.0.0.1", "dc1port": slapd.port, "dc2addr": "", "dc2port": slapd.port,
        "bind_user": slapd.bind_dn, "bind_pass": slapd.bind_password, "base_dn": slapd.BASE}))
    install_root.write("etc/squid/auth_group_membership.json", json.dumps({"timeout": 10, "cache_time": 3600}))
    install_root.write("etc/trelvik/policies/staff/members/user_ldap.json",
                       json.dumps([{"name": "Staff", "dn": slapd.group_dn("Staff"), "recursive": False}]))
    install_root.write("etc/trelvik/policies/Sales/members/user_name.json", "[]")  # alice is found by group
    pid = start_hvicapd(install_root, port)
    try:
        assert raw_exchange(port, icap_reqmod("alice")).startswith(b"ICAP/1.0 ")
        install_root.wait_for_log("Matched user 'alice', IP 127.0.0.1 to policy staff")

        slapd.pause()
        named = []
        try:
            for user in ["carol", "dave"] * 4:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(icap_reqmod(user))
                named.append(s)
            # One look-up per name, however many requests wait for it.
            wait_until(lambda: connections_to(slapd.port) >= 2, what="look-ups of carol and dave")
            for _ in range(6):
                answer = raw_exchange(port, icap_reqmod())
                assert answer.startswith(b"ICAP/1.0 204 "), answer
            # ... all answered while every named request still waits for the directory.
            for s in named:
                s.setblocking(False)
                with pytest.raises(BlockingIOError):
                    s.recv(1, socket.MSG_PEEK)
                s.setblocking(True)
            assert connections_to(slapd.port) == 2
            for s in named:
                assert s.recv(65536).startswith(b"ICAP/1.0 204 ")
            install_root.wait_for_log("Matched user 'carol', IP 127.0.0.1 to policy default", count=4)
            # The server that timed out is skipped: a new name fails fast, without a connection.
            assert raw_exchange(port, icap_reqmod("erin")).startswith(b"ICAP/1.0 204 ")
            assert (f"LDAP search is taking too long to complete, timeout. Additional information "
                    f"ldap::resolver::is_member - 127.0.0.1:{slapd.port} is not asked for 30 seconds after a "
                    "time-out") in install_root.log()
            assert connections_to(slapd.port) == 0  # the timed-out ones were dropped, and none is new
        finally:
            slapd.resume()
            for s in named:
                s.close()
    finally:
        stop_hvicapd(install_root, pid)
