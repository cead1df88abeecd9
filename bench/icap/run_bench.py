#!/usr/bin/env python3
"""Runs the ICAP load generator at 1, 8 and 64 connections against hvicapd and
against c-icap's echo service on loopback, and prints both figures and their
ratio. Use a release build:

    cmake --preset release && cmake --build build/release --target icap_load hvicapd
    bench/icap/run_bench.py [--build build/release] [--count 20000] [--body 0]

hvicapd runs in a private install root (a mount namespace with a temporary
folder on /opt/halvetra) with the sample configuration and its port changed.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} did not open")


def start_c_icap(work: Path):
    port = free_port()
    conf = work / "c-icap.conf"
    conf.write_text(f"""PidFile {work}/c-icap.pid
CommandsSocket {work}/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 2
MaxServers 4
MinSpareThreads 10
MaxSpareThreads 80
ThreadsPerChild 70
MaxRequestsPerChild 0
Port 127.0.0.1:{port}
TmpDir {work}
MaxMemObject 131072
DebugLevel 0
Pipelining on
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
ServerLog {work}/c-icap-server.log
AccessLog /dev/null
Service echo srv_echo.so
""")
    proc = subprocess.Popen(["c-icap", "-N", "-f", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port, "echo"


def start_hvicapd(build: Path, work: Path, threads: int):
    port = free_port()
    root = work / "root"
    for sub in ("bin", "var/run", "var/log", "var/temp", "var/monitor", "var/spool", "var/db"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    (root / "bin" / "icudt51l.dat").write_bytes(b"")
    shutil.copytree(SOURCE / "tests" / "fixtures" / "etc_sample", root / "etc")
    spool = SOURCE / "tests" / "fixtures" / "spool_sample"
    if spool.exists():
        shutil.copytree(spool, root / "var" / "spool", dirs_exist_ok=True)
    settings = root / "etc" / "trelvik" / "hvicap.json"
    data = json.loads(settings.read_text())
    data["icap_port"] = str(port)
    data["icap_address"] = "127.0.0.1"
    data["icap_logging"] = 3
    data["icap_threads"] = threads
    settings.write_text(json.dumps(data, indent=2))
    shutil.chown(root / "var", "halvetra", "halvetra")
    for dirpath, dirnames, filenames in os.walk(root / "var"):
        for name in dirnames + filenames:
            shutil.chown(os.path.join(dirpath, name), "halvetra", "halvetra")
    os.chmod(root, 0o755)
    script = 'mount --bind "$0" /opt/halvetra && exec "$@"'
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                             str(root), str(build / "bin" / "hvicapd"), "--foreground"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port, "reqmod"


def start_test_daemon(build: Path, work: Path, threads: int):
    port = free_port()
    proc = subprocess.Popen([str(build / "bin" / "icap_test_daemon"), "--port", str(port), "--threads", str(threads)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port, "reqmod"


def load(build: Path, port, service, connections, count, body):
    out = subprocess.run([str(build / "bench" / "icap_load"), "--port", str(port), "--service", service,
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
    args = ap.parse_args()
    build = Path(args.build)
    work = Path(tempfile.mkdtemp(prefix="hv_icap_bench_"))
    os.chmod(work, 0o755)
    servers = []
    try:
        ours = (start_hvicapd(build, work, args.threads) if args.target == "hvicapd"
                else start_test_daemon(build, work, args.threads))
        servers.append(ours[0])
        ref = start_c_icap(work)
        servers.append(ref[0])
        print(f"REQMOD, body {args.body} bytes, {args.count} transactions per run, {args.threads} ICAP threads")
        print(f"{'conns':>5} | {'hvicapd tps':>11} {'p50 us':>8} {'p99 us':>8} | {'c-icap echo tps':>15} "
              f"{'p50 us':>8} {'p99 us':>8} | ratio")
        for conns in (1, 8, 64):
            per = max(1, args.count // conns)
            a = load(build, ours[1], ours[2], conns, per, args.body)
            b = load(build, ref[1], ref[2], conns, per, args.body)
            print(f"{conns:>5} | {a[0]:>11.0f} {a[1]:>8.1f} {a[2]:>8.1f} | {b[0]:>15.0f} {b[1]:>8.1f} {b[2]:>8.1f} "
                  f"| {a[0] / b[0]:.2f}")
    finally:
        for p in servers:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
