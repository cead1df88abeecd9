#!/usr/bin/env python3
"""Provisions a Samba AD DC (tests/peers/ldap_peers.py) in its own network
namespace and runs the NTLM login benchmark inside it. Use a release build:

    cmake --preset release && cmake --build build/release --target hvauth hvauth_login_bench
    bench/hvauth/run_bench.py [--build build/release] [benchmark options...]

Samba's own Squid helper (ntlm_auth --helper-protocol=squid-2.5-ntlmssp)
needs a winbindd of the domain, and this DC gives none: its own winbindd,
offline in a namespace with loopback only, does not answer ntlm_auth
("Reading winbind reply failed", NT_STATUS_UNSUCCESSFUL), and a member
server needs a domain join (Kerberos and DNS for the realm), which the
DNS-less DC does not serve. BM_ntlm_auth runs when HV_BENCH_WINBIND_CONF
names the smb.conf of a working winbind member of this domain.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "peers"))
from ldap_peers import SambaDC  # noqa: E402
from ntlm_peers import NTLM_AUTH  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    args, rest = ap.parse_known_args()
    build = Path(args.build).resolve()
    dc = SambaDC(users={"alice": []}, nested={}, domain="TEST")
    client_conf = Path(tempfile.mkdtemp(prefix="hv-ntlm-bench-")) / "smb.conf"
    client_conf.write_text("[global]\n")
    try:
        env = dict(os.environ, HV_HVAUTH=str(build / "bin" / "hvauth"),
                   HV_LDAP_RELAY=str(build / "bench" / "hvauth_bench_ldap_relay"), HV_NTLM_AUTH=NTLM_AUTH,
                   HV_BENCH_USER="alice", HV_BENCH_DOMAIN=dc.domain, HV_BENCH_PASSWORD=dc.USER_PASSWORD,
                   HV_BENCH_CLIENT_CONF=str(client_conf))
        program = build / "bench" / "hvauth_login_bench"
        return subprocess.run(dc.in_namespace([program, *rest]), env=env).returncode
    finally:
        dc.close()
        client_conf.unlink()
        client_conf.parent.rmdir()


if __name__ == "__main__":
    sys.exit(main())
