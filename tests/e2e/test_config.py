"""hvicapd loads its whole configuration at start and again on SIGHUP."""
import json
import os
import shutil
import signal

import pytest

from conftest import free_port, process_alive

POLICIES = "etc/trelvik/policies"


def lay_out(root):
    """The sample configuration on a free ICAP port, with the list files it names."""
    root.install_sample()
    patch(root, "etc/trelvik/hvicap.json", icap_port=str(free_port()))


def patch(root, relative, **keys):
    path = root.p(relative)
    doc = json.loads(path.read_text())
    doc.update(keys)
    root.write(relative, json.dumps(doc, indent=2))


def remove_etc(root):
    shutil.rmtree(root.p("etc"))


def long_bypass(root):
    patch(root, POLICIES + "/kids/policy.json", bypass_duration=1441)


def unequal_ports(root):
    patch(root, "etc/squid/auth_domain.json", dc2port=636)


def bad_member(root):
    root.write(POLICIES + "/lab/members/user_ip_subnet.json", '[{"value": "10.0.0.0/33"}]')


def test_sample_tree_starts_and_stops(install_root):
    lay_out(install_root)
    pid = install_root.start_daemon()
    install_root.wait_for_log("need to create filtering services, creating...")
    log = install_root.log()
    assert "Halvetra is started" in log
    # The sample binds with a password over plain LDAP, which is the one warning.
    complaints = [line.split("] ", 1)[1] for line in log.splitlines() if "[erro]" in line or "[warn]" in line]
    assert complaints == ["[warn] LDAP simple bind of 'CN=filter,OU=Service,DC=corp,DC=example' to port 389 is not "
                          "encrypted and sends the bind password in clear; use LDAPS (port 636 or 3269)"]
    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)
    assert install_root.log().splitlines()[-1].endswith("] [info] Halvetra is stopped")


@pytest.mark.parametrize("bind_pass, mode, warned", [
    ("sample-secret", 0o644, True),
    ("sample-secret", 0o640, False),
    ("", 0o644, False),
], ids=["readable-secret", "private-secret", "no-secret"])
def test_a_bind_password_readable_by_others_is_warned(install_root, bind_pass, mode, warned):
    lay_out(install_root)
    patch(install_root, "etc/squid/auth_domain.json", bind_pass=bind_pass)
    os.chmod(install_root.p("etc/squid/auth_domain.json"), mode)
    pid = install_root.start_daemon()
    install_root.wait_for_log("need to create filtering services, creating...")
    warning = ("] [warn] '/opt/halvetra/etc/squid/auth_domain.json' holds the LDAP bind password and can be read "
               "by every user of this host; make it readable by its owner and group only\n")
    assert (warning in install_root.log()) == warned
    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)


@pytest.mark.parametrize("damage, message", [
    (remove_etc, "cfg::loader::load - etc path '/opt/halvetra/etc' does not exist or is not accessible"),
    (long_bypass, "load_globals - policy bypass_duration cannot be more than 24 hours"),
    (unequal_ports, "loader::load_daemon - dc1port is not the same as dc2port"),
    (bad_member, "policy: can not parse string to IPv4 or IPv6 subnet: 10.0.0.0/33"),
])
def test_bad_tree_ends_the_daemon_with_status_1(install_root, damage, message):
    lay_out(install_root)
    damage(install_root)
    result = install_root.run(["hvicapd", "--foreground"])
    assert result.returncode == 1
    assert result.stderr == "main - fatal exception, error: " + message + "\n"
    log = install_root.log()
    assert "] [erro] unexpected exception in daemon: " + message + "\n" in log
    assert "Halvetra is started" not in log


def test_reload_keeps_running_on_a_broken_file_and_recovers(install_root):
    lay_out(install_root)
    pid = install_root.start_daemon()
    install_root.wait_for_log("need to create filtering services, creating...")

    # The bind password must not reach the log even when its file is broken.
    auth_domain = install_root.p("etc/squid/auth_domain.json")
    original = auth_domain.read_text()
    install_root.write("etc/squid/auth_domain.json", '{"bind_pass": "sample-secret", "dc1port": ')
    install_root.signal(pid, signal.SIGHUP)
    install_root.wait_for_log("daemon will continue to run with previous configuration, error - ")
    log = install_root.log()
    assert ("cannot reload filtering services and configuration, daemon will continue to run with previous "
            "configuration, error - cannot create object from string file '/opt/halvetra/etc/squid/auth_domain.json'"
            ": syntax error at line 1, column 43") in log
    assert "sample-secret" not in log
    assert process_alive(pid)

    install_root.write("etc/squid/auth_domain.json", original)
    install_root.signal(pid, signal.SIGHUP)
    install_root.wait_for_log("filtering services reloaded successfully, new configuration applied.")
    assert process_alive(pid)

    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)
