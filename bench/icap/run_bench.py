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
import random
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


# Sites of everyday browsing, and the sample database's and ad list's names,
# which the sample policies block (gambling, pornography, proxies, ads).
ORDINARY_SITES = ["wikipedia.org", "github.com", "stackoverflow.com", "debian.org", "python.org", "mozilla.org",
                  "kernel.org", "bbc.co.uk", "theguardian.com", "lemonde.fr", "spiegel.de", "reuters.com",
                  "lwn.net", "imdb.com", "openstreetmap.org", "gnu.org", "archive.org", "news.example",
                  "example.com", "games.example"]
BLOCKED = ["casino.example/", "adult.example/gallery", "proxy.example/go", "ads.example/banner/ad-1.gif",
           "news.example/banner/ad-top.png"]


def write_corpus(path: Path, size=2000, seed=7):
    """About one request in five is blocked by the sample's default policy."""
    rnd = random.Random(seed)
    lines = []
    for n in range(size):
        if rnd.random() < 0.2:
            lines.append("http://" + rnd.choice(BLOCKED))
        else:
            site = rnd.choice(ORDINARY_SITES)
            lines.append(f"http://{rnd.choice(['', 'www.'])}{site}/{rnd.choice(['', 'wiki/', 'a/b/'])}"
                         f"page{rnd.randrange(1000)}.html?q={rnd.randrange(100)}")
    path.write_text("\n".join(lines) + "\n")
    return path


def load(build: Path, port, service, connections, count, body, urls=None, threads=1):
    argv = [str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port", str(port), "--service", service,
            "--connections", str(connections), "--count", str(count), "--body", str(body),
            "--threads", str(min(threads, connections))]
    if urls:
        argv += ["--urls", str(urls)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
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
    ap.add_argument("--fixed-url", action="store_true",
                    help="one URL for every request instead of the corpus of allowed and blocked ones")
    ap.add_argument("--load-threads", type=int, default=4, help="threads of the load generator")
    ap.add_argument("--scaling", action="store_true",
                    help="hvicapd alone with only the default policy, at 1, 4 and 16 ICAP threads (64 connections)")
    args = ap.parse_args()
    if args.quick:
        args.count = 600
    build = Path(args.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="hv_icap_bench_"))
    urls = None if args.fixed_url else write_corpus(work / "urls.txt")
    if args.scaling:
        return scaling(build, work, args, urls)
    servers = []
    try:
        ours = (start_hvicapd(build, work, threads=args.threads, logging=3) if args.target == "hvicapd"
                else start_test_daemon(build, args.threads))
        servers.append(ours)
        ref = start_c_icap(work, C_ICAP_TUNING)
        servers.append(ref)
        print(f"REQMOD, body {args.body} bytes, {args.count} transactions per run, {args.threads} ICAP threads, "
              f"{'one URL' if urls is None else 'URL corpus (about 1 in 5 blocked)'}")
        print(f"{'conns':>5} | {'hvicapd tps':>11} {'p50 us':>8} {'p99 us':>8} | {'c-icap echo tps':>15} "
              f"{'p50 us':>8} {'p99 us':>8} | ratio")
        for conns in (1, 8, 64):
            per = max(1, args.count // conns)
            a = load(build, ours.port, ours.service, conns, per, args.body, urls, args.load_threads)
            b = load(build, ref.port, ref.service, conns, per, args.body, urls, args.load_threads)
            print(f"{conns:>5} | {a[0]:>11.0f} {a[1]:>8.1f} {a[2]:>8.1f} | {b[0]:>15.0f} {b[1]:>8.1f} {b[2]:>8.1f} "
                  f"| {a[0] / b[0]:.2f}")
    finally:
        stop_all(servers)
        shutil.rmtree(work, ignore_errors=True)


def scaling(build: Path, work: Path, args, urls):
    """One policy for every user, so any gain comes from analysing one
    policy's transactions in parallel."""
    print(f"REQMOD, only the default policy, 64 connections, {args.count} transactions per run, "
          f"{'one URL' if urls is None else 'URL corpus (about 1 in 5 blocked)'}")
    print(f"{'threads':>7} | {'tps':>9} {'p50 us':>8} {'p99 us':>9} | vs 1 thread")
    base = None
    for threads in (1, 4, 16):
        run = work / f"threads{threads}"
        run.mkdir()
        server = start_hvicapd(build, run, threads=threads, logging=3, only_default=True)
        try:
            tps, p50, p99 = load(build, server.port, server.service, 64, max(1, args.count // 64), args.body, urls,
                                 args.load_threads)
        finally:
            stop_all([server])
        base = base or tps
        print(f"{threads:>7} | {tps:>9.0f} {p50:>8.1f} {p99:>9.1f} | {tps / base:.2f}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
