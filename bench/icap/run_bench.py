#!/usr/bin/env python3
"""Runs the ICAP load generator at 1, 8 and 64 connections against hvicapd and
against c-icap's echo service on loopback, and prints both figures and their
ratio. Use a release build:

    cmake --preset release && cmake --build build/release --target icap_load hvicapd
    bench/icap/run_bench.py [--build build/release] [--count 20000] [--body 0]
    bench/icap/run_bench.py --quick          (a short run, to see that it works)

hvicapd runs in a private install root (a mount namespace with a temporary
folder on /opt/halvetra) with the sample configuration and its port changed.
"""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from servers import SOURCE, start_c_icap, start_hvicapd, start_test_daemon, stop_all  # noqa: E402

# As this comparison has always run c-icap.
C_ICAP_TUNING = {"StartServers": 2, "MaxServers": 4, "MinSpareThreads": 10, "MaxSpareThreads": 80,
                 "ThreadsPerChild": 70, "MaxRequestsPerChild": 0, "MaxMemObject": 131072, "Pipelining": "on",
                 "TemplateDir": "/usr/share/c_icap/templates/"}


def load(build: Path, port, service, connections, count, body):
    out = subprocess.run([str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port", str(port),
                          "--service", service,
                          "--connections", str(connections), "--count", str(count), "--body", str(body)],
                         capture_output=True, text=True, timeout=600)
    line = out.stdout.strip()
    if out.returncode != 0:
        raise RuntimeError(f"load failed: {line} {out.stderr}")
    fields = dict(re.findall(r"(\w+)=([\d.]+)", line))
    return float(fields["tps"]), float(fields["p50_us"]), float(fields["p99_us"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    ap.add_argument("--count", type=int, default=20000, help="transactions in total per run")
    ap.add_argument("--body", type=int, default=0, help="request body bytes (0: GET with null-body)")
    ap.add_argument("--target", choices=["hvicapd", "test-daemon"], default="hvicapd")
    ap.add_argument("--threads", type=int, default=9, help="ICAP worker threads of hvicapd (its default: 9)")
    ap.add_argument("--quick", action="store_true", help="a short run to see that it works: 600 transactions")
    args = ap.parse_args()
    if args.quick:
        args.count = 600
    build = Path(args.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="hv_icap_bench_"))
    servers = []
    try:
        ours = (start_hvicapd(build, work, threads=args.threads, logging=3) if args.target == "hvicapd"
                else start_test_daemon(build, args.threads))
        servers.append(ours)
        ref = start_c_icap(work, C_ICAP_TUNING)
        servers.append(ref)
        print(f"REQMOD, body {args.body} bytes, {args.count} transactions per run, {args.threads} ICAP threads")
        print(f"{'conns':>5} | {'hvicapd tps':>11} {'p50 us':>8} {'p99 us':>8} | {'c-icap echo tps':>15} "
              f"{'p50 us':>8} {'p99 us':>8} | ratio")
        for conns in (1, 8, 64):
            per = max(1, args.count // conns)
            a = load(build, ours.port, ours.service, conns, per, args.body)
            b = load(build, ref.port, ref.service, conns, per, args.body)
            print(f"{conns:>5} | {a[0]:>11.0f} {a[1]:>8.1f} {a[2]:>8.1f} | {b[0]:>15.0f} {b[1]:>8.1f} {b[2]:>8.1f} "
                  f"| {a[0] / b[0]:.2f}")
    finally:
        stop_all(servers)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
