"""hvsyncd: a master and a node in two network and mount namespaces, joined by
a veth pair. The node installs the master's configuration, keeps its own
etc/node, backs up etc and the database, runs cluster.sh, and is listed by the
master; refused archives and refused peers change nothing."""
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from cluster_members import (MASTER_PORT, Namespaces, archive, in_ns, make_ca, master_member,
                             node_member, restart_stand_ins, run)
from conftest import require, wait_until

INTERVAL = 3
OLD = {"version": 1, "timestamp": 100}
NEW = {"version": 2, "timestamp": 200}


@pytest.fixture
def cluster():
    require(os.geteuid() == 0 and shutil.which("ip"), "root and iproute2 for network namespaces")
    require(shutil.which("openssl") and shutil.which("curl"), "openssl and curl")
    work = Path(tempfile.mkdtemp(prefix="hv-cluster-"))
    spaces = Namespaces(f"{os.getpid() % 10000}")
    members = []
    try:
        master_ns, [(node_ns, master_ip, node_ip)] = spaces.create(1)
        ca_pem, ca_crt = make_ca(work)
        master = master_member(master_ns, Path(tempfile.mkdtemp(prefix="hv-master-")), ca_pem, NEW, archive(NEW))
        node = node_member(node_ns, Path(tempfile.mkdtemp(prefix="hv-node-")), master.root, ca_crt, master_ip,
                           OLD, INTERVAL, "node-1")
        members += [master, node]
        env = restart_stand_ins(work)
        yield {"master": master, "node": node, "master_ip": master_ip, "node_ip": node_ip, "env": env,
               "work": work, "ca_crt": ca_crt, "ca_pem": ca_pem}
    finally:
        for member in members:
            member.root.stop_all()
            shutil.rmtree(member.root.path, ignore_errors=True)
        spaces.delete()
        shutil.rmtree(work, ignore_errors=True)


def start(member, env=None):
    proc = member.start(env)
    member.root.wait_for_log("Vorquell Halvetra Sync 7.1.0.3141 (amd64, ubuntu18) is started", "hvsyncd.log",
                             proc=proc)
    return proc


def test_node_installs_new_configuration_and_master_lists_it(cluster):
    master, node = cluster["master"], cluster["node"]
    start(master)
    start(node, cluster["env"])
    nroot = node.root

    # Within one interval (plus the transfer) the node holds the new configuration.
    wait_until(lambda: json.loads(nroot.p("etc/config.json").read_text()) == NEW, timeout=INTERVAL * 2 + 10,
               what="the new configuration on the node")
    assert json.loads(nroot.p("etc/trelvik/hvicap.json").read_text()) == {"from_master": 2}
    assert nroot.p("etc/node/own_setting.json").read_text() == '{"mine": true}'
    assert json.loads(nroot.p("etc/node/cluster_client.json").read_text())["enabled"] is True
    assert json.loads(nroot.p("etc.bak/config.json").read_text()) == OLD
    assert nroot.p("var/db/config.sqlite").read_text() == "database 2"
    assert nroot.p("var/db/config.sqlite.bak").read_text() == "database of the node"
    assert nroot.p("etc/myca.pem").read_text() == Path(cluster["ca_crt"]).read_text()
    wait_until(lambda: nroot.p("var/restarted").exists(), what="cluster.sh's marker")

    def listed():
        text = master.nodes()
        # Text mode has turned the header lines' CR LF into LF.
        body = json.loads(text.split("\n\n", 1)[1]) if "\n\n" in text else []
        return [n for n in body if n["config_version"] == "2-200"] and (text, body)
    head, body = wait_until(listed, timeout=INTERVAL * 2 + 10, what="the node listed with 2-200")
    assert "Content-Type: application/json" in head and "Cache-Control: no-cache" in head
    assert "Access-Control-Allow-Origin" not in head
    assert body[0]["ip"] == cluster["node_ip"] and body[0]["os"] == "linux"
    assert body[0]["product_version"] == "7.1.0.3141"
    assert nroot.p("var/restarted").read_text() == "restarted\n"

    # A new configuration whose archive holds the CA file is refused at the
    # next ticks; the node keeps what it has.
    newer = {"version": 3, "timestamp": 300}
    master.root.write("etc/config.json", json.dumps(newer))
    (master.root.p("var/cluster") / "300-3.zip").write_bytes(
        archive(newer, {"myca.pem": Path(cluster["ca_pem"]).read_text()}))
    os.kill(master.proc.pid, 1)
    master.root.wait_for_log("Reload completed successfully", "hvsyncd.log", proc=master.proc)
    nroot.wait_for_log("the archive holds a CA file myca.pem", "hvsyncd.log", timeout=INTERVAL * 2 + 10)
    assert json.loads(nroot.p("etc/config.json").read_text()) == NEW
    assert nroot.p("var/db/config.sqlite").read_text() == "database 2"
    assert nroot.p("var/restarted").read_text() == "restarted\n"

    # SIGTERM ends both in order.
    for member in (node, master):
        os.kill(member.proc.pid, 15)
        assert member.proc.wait(timeout=20) == 0
        assert "Vorquell Halvetra Sync is stopped" in member.log()


def test_handshake_refuses_peers_without_a_client_certificate(cluster):
    master, node = cluster["master"], cluster["node"]
    start(master)
    url = f"https://{cluster['master_ip']}:{MASTER_PORT}/management/config"
    work = cluster["work"]
    node_pem = node.root.p("etc/node/cluster_node.pem")
    # A leaf made for server use only.
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server-only",
         "-keyout", work / "srv.key", "-out", work / "srv.csr"])
    (work / "ext").write_text("extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", work / "srv.csr", "-CA", work / "ca.crt", "-CAkey", work / "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", work / "ext", "-out", work / "srv.crt"])

    def curl(*extra):
        return run(in_ns(node.ns, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                   "--cacert", cluster["ca_crt"], *extra, url]), check=False)

    without = curl()
    assert without.returncode != 0 and without.stdout == "000"
    server_only = curl("--cert", work / "srv.crt", "--key", work / "srv.key")
    assert server_only.returncode != 0 and server_only.stdout == "000"
    good = curl("--cert", node_pem, "--key", node_pem)
    assert good.stdout == "200", good

    # The master's leaf: its addresses and names, server use, issued by the CA.
    shown = run(in_ns(node.ns, ["openssl", "s_client", "-connect", f"{cluster['master_ip']}:{MASTER_PORT}",
                                "-cert", node_pem, "-key", node_pem, "-CAfile", cluster["ca_crt"],
                                "-verify_return_error"]), input="", check=False)
    assert "Verify return code: 0 (ok)" in shown.stdout, shown.stdout
    leaf = run(["openssl", "x509", "-noout", "-text"], input=shown.stdout).stdout
    assert f"IP Address:{cluster['master_ip']}" in leaf and "IP Address:127.0.0.1" in leaf
    assert "DNS:localhost" in leaf
    assert "TLS Web Server Authentication" in leaf and "TLS Web Client Authentication" not in leaf
    assert "Issuer: O = Halvetra test, CN = Test cluster CA" in leaf
    assert "Subject: O = Vorquell" in leaf
    assert "CA:FALSE" in leaf
    # No static folder on the TLS port.
    master.root.write("public/index.html", "static")
    status = run(in_ns(node.ns, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cluster["ca_crt"],
                                 "--cert", node_pem, "--key", node_pem,
                                 f"https://{cluster['master_ip']}:{MASTER_PORT}/index.html"]), check=False)
    assert status.stdout == "404"


def test_fatal_start_exits_non_zero(cluster):
    master = cluster["master"]
    master.root.p("etc/myca.pem").write_text("not a CA file\n")
    proc = master.start()
    assert proc.wait(timeout=30) == 1
    assert "Cannot start modules: Could not start management server" in master.log()
    master.root.p("etc/node/hvsyncd.json").unlink()
    proc = master.start()
    assert proc.wait(timeout=30) == 2
    assert proc.stderr.read().decode().startswith("Exiting. Cannot open configuration: ")


def test_node_killed_mid_install_keeps_a_working_etc(cluster):
    master, node = cluster["master"], cluster["node"]
    # Many entries make the unpacking long enough to be caught in the act.
    many = {f"lists/{i:05}.txt": "x" * 64 for i in range(4000)}
    (master.root.p("var/cluster") / "200-2.zip").write_bytes(archive(NEW, many))
    start(master)
    proc = start(node, cluster["env"])
    nroot = node.root
    wait_until(lambda: nroot.p("etc.new").exists() or nroot.p("etc.bak").exists(), timeout=INTERVAL * 2 + 10,
               interval=0.001, what="the install under way")
    proc.kill()
    proc.wait(timeout=10)
    # etc is whole: the old tree or the new one, never a mix or nothing.
    config = json.loads(nroot.p("etc/config.json").read_text())
    assert config in (OLD, NEW)
    assert nroot.p("etc/node/cluster_node.pem").exists()
    assert nroot.p("etc/myca.pem").exists()
    assert nroot.p("var/db/config.sqlite").read_text() in ("database of the node", "database 2")

    # Started again, the node finishes the install.
    start(node, cluster["env"])
    wait_until(lambda: json.loads(nroot.p("etc/config.json").read_text()) == NEW, timeout=INTERVAL * 2 + 20,
               what="the new configuration after the restart")
    assert nroot.p("etc/lists/03999.txt").exists()
    assert nroot.p("etc/node/own_setting.json").read_text() == '{"mine": true}'
