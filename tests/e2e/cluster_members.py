"""Cluster members for end-to-end tests and the cluster benchmark: each one is
an install root run in a network namespace of its own, joined to the master's
namespace by a veth pair with addresses of the test's own (10.251.0.0/16),
so nothing leaves the machine.
"""
import io
import json
import os
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

from conftest import BIN_DIR, InstallRoot, free_port

PRODUCT = "7.1.0.3141"
MASTER_PORT = 8443
NET_PREFIX = "10.251"


def run(argv, **kwargs):
    kwargs.setdefault("check", True)
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run([str(a) for a in argv], **kwargs)


def make_ca(folder: Path, name="Test cluster CA"):
    """The cluster CA the README recipe makes: key and certificate in myca.pem."""
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-subj", f"/O=Halvetra test/CN={name}", "-keyout", folder / "ca.key", "-out", folder / "ca.crt"])
    (folder / "myca.pem").write_text((folder / "ca.key").read_text() + (folder / "ca.crt").read_text())
    return folder / "myca.pem", folder / "ca.crt"


def archive(config, extra=None, database=True, version=PRODUCT):
    """A configuration archive: config.json, version.json, config.sqlite, a
    trelvik setting and a node folder that a node must never install."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr("config.json", json.dumps(config))
        z.writestr("version.json", json.dumps({"version": version}))
        z.writestr("trelvik/hvicap.json", json.dumps({"from_master": config["version"]}))
        z.writestr("node/cluster_client.json", json.dumps({"enabled": False}))
        if database:
            z.writestr("config.sqlite", f"database {config['version']}")
        for name, content in (extra or {}).items():
            z.writestr(name, content)
    return data.getvalue()


class Namespaces:
    """A master namespace and one namespace per node, each linked to the
    master's by a veth pair."""

    def __init__(self, tag):
        self.tag = tag
        self.names = []

    def create(self, count):
        master = self._add(f"hv{self.tag}m")
        run(["ip", "netns", "exec", master, "ip", "link", "set", "lo", "up"])
        nodes = []
        for i in range(count):
            ns = self._add(f"hv{self.tag}n{i}")
            run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
            outer, inner = f"hv{self.tag}a{i}", f"hv{self.tag}b{i}"
            run(["ip", "link", "add", outer, "netns", master, "type", "veth", "peer", "name", inner, "netns", ns])
            master_ip, node_ip = f"{NET_PREFIX}.{i}.1", f"{NET_PREFIX}.{i}.2"
            run(["ip", "netns", "exec", master, "ip", "addr", "add", f"{master_ip}/24", "dev", outer])
            run(["ip", "netns", "exec", master, "ip", "link", "set", outer, "up"])
            run(["ip", "netns", "exec", ns, "ip", "addr", "add", f"{node_ip}/24", "dev", inner])
            run(["ip", "netns", "exec", ns, "ip", "link", "set", inner, "up"])
            nodes.append((ns, master_ip, node_ip))
        return master, nodes

    def _add(self, name):
        run(["ip", "netns", "del", name], check=False)
        run(["ip", "netns", "add", name])
        self.names.append(name)
        return name

    def delete(self):
        for name in reversed(self.names):
            run(["ip", "netns", "del", name], check=False)
        self.names = []


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns, *argv]


class Member:
    """One hvsyncd installation in a namespace."""

    def __init__(self, ns, path: Path):
        self.ns = ns
        self.root = InstallRoot(path)
        self.rest_port = free_port()
        self.proc = None

    def write_common(self, config, rest_port=None):
        self.root.write("etc/node/hvsyncd.json",
                        json.dumps({"rest_service": {"port": self.rest_port}, "logging": 0}))
        self.root.write("etc/config.json", json.dumps(config))
        self.root.write("etc/version.json", json.dumps({"version": PRODUCT}))
        for sub in ("var/cluster", "var/db", "var/temp"):
            (self.root.path / sub).mkdir(parents=True, exist_ok=True)

    def start(self, env=None):
        argv = in_ns(self.ns, self.root.command(["hvsyncd"]))
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env)
        self.root.processes.append(self.proc)
        return self.proc

    def log(self):
        return self.root.log("hvsyncd.log")

    def nodes(self):
        result = run(in_ns(self.ns, ["curl", "-s", "-D", "-", f"http://127.0.0.1:{self.rest_port}/cluster/nodes"]),
                     check=False)
        return result.stdout


def master_member(ns, path, ca_pem, config, archive_bytes):
    member = Member(ns, path)
    member.write_common(config)
    shutil.copy(ca_pem, member.root.p("etc/myca.pem"))
    member.root.write("etc/node/cluster_server.json",
                      json.dumps({"enabled": True, "listen_address": "", "listen_port": MASTER_PORT}))
    member.root.write("etc/node/cluster_client.json", json.dumps({"enabled": False}))
    (member.root.p("var/cluster") / f"{config['timestamp']}-{config['version']}.zip").write_bytes(archive_bytes)
    return member


def node_member(ns, path, master_root, ca_crt, master_ip, config, interval, name):
    member = Member(ns, path)
    member.write_common(config)
    shutil.copy(ca_crt, member.root.p("etc/myca.pem"))
    member.root.write("etc/node/cluster_server.json", json.dumps({"enabled": False}))
    member.root.write("etc/node/cluster_client.json",
                      json.dumps({"enabled": True, "server_address": master_ip, "server_port": MASTER_PORT,
                                  "sync_interval": interval}))
    member.root.write("etc/node/own_setting.json", '{"mine": true}')
    member.root.write("var/db/config.sqlite", "database of the node")
    # The master's administrator issues the node's leaf once.
    issued = master_root.run(["hvsyncd", "-issue-node=/opt/halvetra/var/temp/node.pem", f"-node-name={name}"])
    assert issued.returncode == 0, issued.stderr
    shutil.move(master_root.p("var/temp/node.pem"), member.root.p("etc/node/cluster_node.pem"))
    return member


def restart_stand_ins(folder: Path):
    """sudo and cluster.sh stand-ins: the real sudo is used when present; the
    script writes a marker into the member's var."""
    script = folder / "cluster.sh"
    script.write_text("#!/bin/sh\necho restarted >> /opt/halvetra/var/restarted\n")
    script.chmod(0o755)
    env = {"HV_CLUSTER_SCRIPT": str(script)}
    if not shutil.which("sudo"):
        sudo = folder / "sudo"
        sudo.write_text('#!/bin/sh\nexec "$@"\n')
        sudo.chmod(0o755)
        env["HV_CLUSTER_SUDO"] = str(sudo)
    return env
