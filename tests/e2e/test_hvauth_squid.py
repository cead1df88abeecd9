"""NTLM logins through a real Squid: Squid starts hvauth as its NTLM helper,
hvauth asks a Samba AD DC, and the user name Squid learns reaches hvicapd,
whose policy for that user decides."""
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import BIN_DIR, SOURCE_DIR, configure_hvicapd, edit_json, event_for, require, start_hvicapd, stop_hvicapd
from peers import SitesOrigin, Squid

sys.path.insert(0, str(SOURCE_DIR / "tests" / "peers"))
from ldap_peers import SambaDC, samba_available  # noqa: E402

HVAUTH = BIN_DIR / "hvauth"
SITE = "games.example"  # the sample's Sales policy (member alice) blocks games; the default does not


@pytest.fixture
def helper_program():
    """hvauth where Squid's own account can run it: a checkout may lie in a
    folder that only root can enter."""
    require(HVAUTH.exists(), "bin/hvauth")
    folder = Path(tempfile.mkdtemp(prefix="hv-auth-"))
    try:
        folder.chmod(0o755)
        program = folder / "hvauth"
        shutil.copy(HVAUTH, program)
        program.chmod(0o755)
        yield program
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def setup(install_root, helper_program):
    require(samba_available(), "samba (AD DC)")
    dc = SambaDC(users={"alice": [], "bob": []}, nested={}, domain="TEST")
    origin = squid = pid = None
    try:
        ldap_port = dc.expose(389)
        port = configure_hvicapd(install_root)
        # Every transaction leaves an event, Sales' included, to show the selected policy.
        edit_json(install_root, "etc/traffic/monitor.json", lambda d: d["persistent"].update(store_clean=True))
        edit_json(install_root, "etc/trelvik/policies/Sales/policy.json", lambda d: d.update(hide_history=False))
        pid = start_hvicapd(install_root, port)
        install_root.wait_for_log("filtering services")
        origin = SitesOrigin()
        hosts = install_root.write("squid_hosts", f"127.0.0.1 {SITE}\n")
        squid = Squid(port, extra_lines=[f"hosts_file {hosts}", "icap_send_client_username on"], access_lines=[
            f"auth_param ntlm program {helper_program} --dc1addr 127.0.0.1 --dc1port {ldap_port}",
            "auth_param ntlm children 2",
            "acl authenticated proxy_auth REQUIRED",
            "http_access deny !authenticated",
        ])
        yield install_root, dc, origin, squid
    finally:
        if squid:
            squid.close()
        if origin:
            origin.close()
        if pid:
            stop_hvicapd(install_root, pid)
        dc.close()


def test_ntlm_user_selects_the_policy(setup):
    root, dc, origin, squid = setup
    cases = [
        # label, credentials, status, policy and member of the event
        ("alice's policy blocks", ["--proxy-ntlm", "-U", f"alice:{dc.USER_PASSWORD}"], 403, ("sales", "alice")),
        ("bob has the default", ["--proxy-ntlm", "-U", f"bob:{dc.USER_PASSWORD}"], 200, ("default", "default")),
        ("wrong password", ["--proxy-ntlm", "-U", "alice:not-the-password"], 407, None),
        ("no credentials", [], 407, None),
    ]
    for i, (label, args, status, selected) in enumerate(cases):
        url = f"http://{SITE}:{origin.port}/{i}"
        got, head, body = squid.fetch(url, *args)
        assert got == status, (label, head, body[:300], squid.diagnostics())
        if status == 403:
            assert "X-Halvetra-Version: " in head, (label, head)  # hvicapd's block page
        if selected:
            event = event_for(root, url)
            assert (event["policy"], event["member"]) == selected, (label, event)
