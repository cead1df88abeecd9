#!/usr/bin/python3
"""A configuration change reaching N cluster nodes, each an hvsyncd in a
network namespace of its own linked to the master's by a veth pair.

Prints, for one run: the time from the master announcing a new archive (the
SIGHUP that makes it serve it) to the last node holding it in etc, beside the
nodes' interval (the goal: within one interval plus the transfer); and the
master's CPU time per heartbeat (each one a TLS handshake with client
certificate, a JSON body and a table update), beside the master's whole CPU
time per second over the same window.

Run as root, against the release build:
    cmake --preset release && cmake --build --preset release --target hvsyncd
    HV_BUILD_DIR=build/release bench/cluster/cluster_sync_bench.py --nodes 10
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "e2e"))
os.environ.setdefault("HV_BUILD_DIR", str(HERE.parents[2] / "build" / "release"))

from cluster_members import (Namespaces, archive, make_ca, master_member, node_member,  # noqa: E402
                             restart_stand_ins)

OLD = {"version": 1, "timestamp": 100}
MID = {"version": 2, "timestamp": 200}
NEW = {"version": 3, "timestamp": 300}


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


def installed(node, config):
    try:
        return json.loads(node.root.p("etc/config.json").read_text()) == config
    except (OSError, ValueError):
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=10)
    parser.add_argument("--interval", type=int, default=3)
    parser.add_argument("--window", type=float, default=15.0, help="seconds of heartbeats for the CPU figure")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="hv-cluster-bench-"))
    spaces = Namespaces(f"b{os.getpid() % 1000}")
    members = []
    try:
        master_ns, links = spaces.create(args.nodes)
        ca_pem, ca_crt = make_ca(work)
        master = master_member(master_ns, Path(tempfile.mkdtemp(prefix="hv-bm-")), ca_pem, MID, archive(MID))
        master.root.write("etc/node/hvsyncd.json", json.dumps({"rest_service": {"port": master.rest_port},
                                                               "logging": 0}))
        members.append(master)
        env = restart_stand_ins(work)
        nodes = []
        for i, (ns, master_ip, _) in enumerate(links):
            node = node_member(ns, Path(tempfile.mkdtemp(prefix=f"hv-bn{i}-")), master.root, ca_crt, master_ip,
                               OLD, args.interval, f"node-{i}")
            node.root.write("etc/node/hvsyncd.json", json.dumps({"rest_service": {"port": node.rest_port},
                                                                 "logging": 1}))
            nodes.append(node)
            members.append(node)
        master.start()
        master.root.wait_for_log("is started", "hvsyncd.log", timeout=60, proc=master.proc)
        for node in nodes:
            node.start(env)
        # Every node on the first configuration first: the clocks of their
        # ticks are then spread as they are in a running cluster.
        wait(lambda: all(installed(n, MID) for n in nodes), 60 + 2 * args.interval, "first configuration")

        # Master CPU per heartbeat, over a window of steady heartbeats.
        beats_before = master.log().count("Received heartbeat")
        cpu_before = cpu_seconds(master.proc.pid)
        time.sleep(args.window)
        beats = master.log().count("Received heartbeat") - beats_before
        cpu = cpu_seconds(master.proc.pid) - cpu_before

        # The change: a new archive, announced by the reload.
        master.root.write("etc/config.json", json.dumps(NEW))
        (master.root.p("var/cluster") / "300-3.zip").write_bytes(archive(NEW))
        start = time.monotonic()
        os.kill(master.proc.pid, 1)
        reached = {}
        while len(reached) < len(nodes):
            for i, node in enumerate(nodes):
                if i not in reached and installed(node, NEW):
                    reached[i] = time.monotonic() - start
            if time.monotonic() - start > 60 + 3 * args.interval:
                raise TimeoutError(f"only {len(reached)} of {len(nodes)} nodes installed the change")
            time.sleep(0.01)
        last = max(reached.values())
        print(f"nodes: {len(nodes)}   interval: {args.interval:.3f} s")
        print(f"change reached every node: last after {last:.3f} s, first after {min(reached.values()):.3f} s, "
              f"median {sorted(reached.values())[len(nodes) // 2]:.3f} s  (reference: interval {args.interval} s)")
        if beats:
            print(f"master CPU per heartbeat: {1000 * cpu / beats:.3f} ms over {beats} heartbeats "
                  f"in {args.window:.0f} s  (reference: {1000 * cpu / args.window:.3f} ms CPU per second "
                  f"of wall time for {len(nodes)} nodes)")
    finally:
        for member in members:
            member.root.stop_all()
            shutil.rmtree(member.root.path, ignore_errors=True)
        spaces.delete()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
