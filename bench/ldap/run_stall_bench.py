#!/usr/bin/env python3
"""A directory server that stops answering must cost only the transactions
that need it. hvicapd runs with the sample policies and the "staff" policy's
group on slapd (tests/peers/ldap_peers.py), and the ICAP load generator
measures requests that need no look-up (no user name) while a dozen clients
keep sending requests with new user names, each needing a group look-up:

  healthy   slapd answers every look-up
  stopped   slapd is stopped (SIGSTOP): every look-up waits for the time-out
            (15 s, longer than the run), or fails fast once the server is
            marked down

Use a release build:

    cmake --preset release && cmake --build build/release --target icap_load hvicapd
    bench/ldap/run_stall_bench.py [--build build/release] [--seconds 10] [--connections 8]
"""
import argparse
import json
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "peers"))
sys.path.insert(0, str(SOURCE / "bench" / "icap"))
from ldap_peers import Slapd  # noqa: E402
from servers import start_hvicapd, stop_all  # noqa: E402

LDAP_TIMEOUT = 15  # the sample's


def reqmod(user):
    http = b"GET http://news.example/ HTTP/1.1\r\nHost: news.example\r\n\r\n"
    return (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\nConnection: close\r\n"
            + f"X-Client-Username: {user}\r\nX-Client-IP: 127.0.0.1\r\n".encode()
            + f"Encapsulated: req-hdr=0, null-body={len(http)}\r\n\r\n".encode() + http)


class named_load:
    """`clients` threads, each sending one request with a new user name at a
    time, waiting for its answer, then `pause` seconds (so that, with a healthy
    directory, the look-ups are a steady background and not a second load)."""

    def __init__(self, port, clients, prefix, pause):
        self.port, self.prefix, self.pause = port, prefix, pause
        self.stopping = threading.Event()
        self.running = True
        self.answered = 0
        self.lock = threading.Lock()
        self.next = 0
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def client(self):
        while self.running:
            with self.lock:
                self.next += 1
                name = f"{self.prefix}{self.next}"
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=LDAP_TIMEOUT * 3) as s:
                    s.sendall(reqmod(name))
                    if s.recv(65536).startswith(b"ICAP/1.0 "):
                        with self.lock:
                            self.answered += 1
            except OSError:
                pass
            self.stopping.wait(self.pause)

    def stop(self):
        self.running = False
        self.stopping.set()
        return self.answered


def measure(build, port, seconds, connections):
    out = subprocess.run([str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port", str(port), "--service",
                          "reqmod", "--connections", str(connections), "--seconds", str(seconds), "--threads",
                          str(min(4, connections))], capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        raise RuntimeError(f"icap_load failed: {out.stdout} {out.stderr}")
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out.stdout))
    return float(fields["tps"]), float(fields["p50_us"]), float(fields["p99_us"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    ap.add_argument("--seconds", type=int, default=10, help="length of each run (keep it under the 15 s time-out)")
    ap.add_argument("--connections", type=int, default=8, help="connections of the load without user names")
    ap.add_argument("--named-clients", type=int, default=12, help="clients sending requests with new user names")
    ap.add_argument("--pause", type=float, default=0.1, help="seconds each of those clients waits between requests")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of the three runs; medians are compared, as a shared machine is noisy")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="hv_ldap_stall_"))
    directory = Slapd({"alice": ["Staff"]})
    servers = []
    try:
        def use_directory(etc: Path):
            (etc / "squid" / "auth_domain.json").write_text(json.dumps({
                "dc1addr": "127.0.0.1", "dc1port": directory.port, "dc2addr": "", "dc2port": directory.port,
                "bind_user": directory.bind_dn, "bind_pass": directory.bind_password, "base_dn": directory.BASE}))
            (etc / "trelvik" / "policies" / "staff" / "members" / "user_ldap.json").write_text(
                json.dumps([{"name": "Staff", "dn": directory.group_dn("Staff"), "recursive": False}]))

        ours = start_hvicapd(build, work, logging=3, edit_etc=use_directory)
        servers.append(ours)
        print(f"REQMOD without a user name, {args.connections} connections, {args.seconds} s per run, beside "
              f"{args.named_clients} clients sending requests with new user names (a group look-up each, "
              f"{args.pause} s apart per client); 'alone' runs without them")
        print(f"{'directory':>9} | {'tps':>8} {'p50 us':>8} {'p99 us':>8} | named answered")
        rows = {"alone": [], "healthy": [], "stopped": []}
        for _ in range(args.rounds):
            for case in rows:
                if case == "stopped":
                    directory.pause()
                try:
                    load = named_load(ours.port, args.named_clients if case != "alone" else 0, f"{case}-user-",
                                      args.pause)
                    tps, p50, p99 = measure(build, ours.port, args.seconds, args.connections)
                    answered = load.stop()
                finally:
                    if case == "stopped":
                        directory.resume()
                rows[case].append((tps, p99))
                print(f"{case:>9} | {tps:>8.0f} {p50:>8.1f} {p99:>8.1f} | {answered}")
        median = {case: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
                  for case, runs in rows.items()}
        for case, (tps, p99) in median.items():
            print(f"median {case:>9}: tps {tps:.0f}, p99 {p99:.1f} us")
        (h_tps, h_p99), (s_tps, s_p99) = median["healthy"], median["stopped"]
        print(f"stopped / healthy: throughput {s_tps / h_tps:.2f}, p99 {s_p99 / h_p99:.2f} (goal: within 10 %)")
    finally:
        stop_all(servers)
        directory.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
