#!/usr/bin/env python3
"""Starts slapd on loopback (tests/peers/ldap_peers.py) and runs the
membership benchmark against it. Use a release build:

    cmake --preset release && cmake --build build/release --target ldap_membership_bench
    bench/ldap/run_bench.py [--build build/release] [benchmark options...]
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "peers"))
from ldap_peers import Slapd  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    args, rest = ap.parse_known_args()
    program = Path(args.build).resolve() / "bench" / "ldap_membership_bench"
    server = Slapd({"alice": ["Staff"], "bob": ["Other"]})
    try:
        env = dict(os.environ,
                   HV_LDAP_BENCH_SERVER=f"127.0.0.1:{server.port}",
                   HV_LDAP_BENCH_BIND_DN=server.bind_dn,
                   HV_LDAP_BIND_PASSWORD=server.bind_password,
                   HV_LDAP_BENCH_BASE=server.BASE,
                   HV_LDAP_BENCH_GROUP_DN=server.group_dn("Staff"),
                   HV_LDAP_BENCH_USER="alice@corp.test")
        return subprocess.run([str(program), *rest], env=env).returncode
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
