#!/usr/bin/env python3
"""REQMOD through hvicapd beside c-icap's url_check and echo services, in one
run. Use a release build:

    cmake --preset release && cmake --build build/release --target icap_load hvicapd
    bench/icap/run_bench.py [--build build/release] [--count 20000] [--rounds 3]
    bench/icap/run_bench.py --before old/bin/hvicapd   (an earlier build beside)
    bench/icap/run_bench.py --quick          (a short run, to see that it works)

hvicapd runs in a private install root (a mount namespace with a temporary
folder on /opt/halvetra) with the sample configuration, its port changed and
Debian's EasyList and EasyPrivacy (webext-ublock-origin-firefox) in place of
the sample's short lists; requests come from 127.0.0.1 without a user, so
the sample's "default" policy decides them. c-icap's url_check
(libc-icap-mod-urlcheck) blocks the hosts of EasyList's plain "||host^"
rules, which that policy blocks too, and keeps the connection after a block
page; hvicapd closes it, and the load generator opens a new one, whose time
counts in the throughput.

Two URL mixes, made here with a fixed seed from the lists and a set of
ordinary sites (no URL of them is in any list or test): "blocks", where
about one request in five goes to a listed host, and "clean", where nothing
is blocked. Each figure is the median of --rounds rounds; within a round the
servers take turns at each connection count, so load from elsewhere on the
machine hits them alike. "blocked" counts the block answers of each server,
which must agree; "cpu us" is the server's CPU time (every process and
thread) per transaction, and "load us" the load generator's: what the server
makes its client spend, reconnects after block answers included.

--sample-lists keeps the sample's short lists; --target test-daemon measures
icap_test_daemon (the ICAP layer with a pass-everything processor) in place
of hvicapd; --scaling runs hvicapd alone at 1, 4 and 16 ICAP threads.
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from servers import (REAL_LISTS, SOURCE, server, start_c_icap, start_hvicapd, start_test_daemon,  # noqa: E402
                     start_url_check, stop_all)

# As this comparison has always run c-icap.
C_ICAP_TUNING = {"StartServers": 2, "MaxServers": 4, "MinSpareThreads": 10, "MaxSpareThreads": 80,
                 "ThreadsPerChild": 70, "MaxRequestsPerChild": 0, "MaxMemObject": 131072, "Pipelining": "on",
                 "TemplateDir": "/usr/share/c_icap/templates/"}
CONNECTIONS = (1, 8, 64)

# Sites of everyday browsing (none is named by EasyList, EasyPrivacy or the
# sample's category database), and words for paths that no list rule names.
ORDINARY_SITES = ["wikipedia.org", "github.com", "stackoverflow.com", "debian.org", "python.org", "mozilla.org",
                  "kernel.org", "bbc.co.uk", "theguardian.com", "lemonde.fr", "spiegel.de", "reuters.com",
                  "lwn.net", "imdb.com", "openstreetmap.org", "gnu.org", "archive.org", "elpais.com", "nos.nl",
                  "yle.fi", "postgresql.org", "sqlite.org", "w3.org", "ietf.org", "gutenberg.org", "nasa.gov",
                  "europa.eu", "gov.uk", "canada.ca", "weather.gov", "apache.org", "rust-lang.org"]
SUBDOMAINS = ["", "www.", "www.", "en.", "static.", "news."]
WORDS = ["index", "article", "world", "sport", "local", "story", "main", "docs", "help", "about", "wiki",
         "history", "science", "people", "place", "river", "city", "music", "garden", "recipe", "travel"]
EXTENSIONS = ["", ".html", ".html", ".css", ".png", ".jpg", ".js", ".json", ".svg", ".php"]
# The sample's category database and short ad list name these; url_check does not.
SAMPLE_BLOCKED = ["casino.example/", "adult.example/gallery", "proxy.example/go", "ads.example/banner/ad-1.gif",
                  "news.example/banner/ad-top.png"]
HOST_RULE = re.compile(r"^\|\|([a-z0-9][a-z0-9.-]*\.[a-z]{2,})\^$")
EXCEPTION_HOST = re.compile(r"^@@\|\|([a-z0-9][a-z0-9.-]*\.[a-z]{2,})")


def listed_hosts(path: Path):
    """The hosts of the list's plain "||host^" rules (no options, no path),
    without those that an exception rule of the list names."""
    hosts, excepted = set(), set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if m := HOST_RULE.match(line):
                hosts.add(m.group(1))
            elif m := EXCEPTION_HOST.match(line):
                excepted.add(m.group(1))
    return sorted(h for h in hosts if h not in excepted and not any(h.endswith("." + e) for e in excepted))


def ordinary_url(rnd):
    path = "/".join(rnd.choice(WORDS) for _ in range(rnd.randint(0, 3)))
    name = rnd.choice(WORDS) + str(rnd.randrange(1000)) + rnd.choice(EXTENSIONS)
    query = f"?q={rnd.randrange(100)}&lang=en" if rnd.random() < 0.3 else ""
    return (f"http://{rnd.choice(SUBDOMAINS)}{rnd.choice(ORDINARY_SITES)}/{path + '/' if path else ''}{name}"
            f"{query}")


def write_corpora(work: Path, hosts, size=4000, seed=20261218):
    """The "blocks" and "clean" mixes; with no hosts (the sample's lists) the
    blocked ones are those the sample names."""
    rnd = random.Random(seed)
    blocks, clean = [], []
    for _ in range(size):
        clean.append(ordinary_url(rnd))
        if rnd.random() >= 0.2:
            blocks.append(ordinary_url(rnd))
        elif hosts:
            host = rnd.choice(hosts)
            prefix = rnd.choice(["", "", "www.", "cdn.", "static."])
            blocks.append(f"http://{prefix}{host}/{rnd.choice(WORDS)}{rnd.randrange(100)}{rnd.choice(EXTENSIONS)}")
        else:
            blocks.append("http://" + rnd.choice(SAMPLE_BLOCKED))
    (work / "blocks.txt").write_text("\n".join(blocks) + "\n")
    (work / "clean.txt").write_text("\n".join(clean) + "\n")
    return {"blocks": work / "blocks.txt", "clean": work / "clean.txt"}


def process_tree_cpu(pid):
    """CPU seconds (user and system) of the process and all its descendants."""
    ticks = os.sysconf("SC_CLK_TCK")
    children, cpu = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
        cpu[int(entry)] = (int(fields[11]) + int(fields[12])) / ticks
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        total += cpu.get(p, 0.0)
        todo += children.get(p, [])
    return total


def load(build: Path, target: server, connections, count, body, urls=None, threads=0):
    argv = [str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port", str(target.port), "--service",
            target.service, "--connections", str(connections), "--count", str(count), "--body", str(body),
            "--threads", str(min(threads, connections))]  # 0: the generator's own choice
    if urls:
        argv += ["--urls", str(urls)]
    cpu_before = process_tree_cpu(target.proc.pid)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    cpu = process_tree_cpu(target.proc.pid) - cpu_before
    line = out.stdout.strip()
    if out.returncode != 0:
        raise RuntimeError(f"load failed: {line} {out.stderr}")
    fields = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}
    fields["cpu_us"] = cpu * 1e6 / fields["transactions"]
    return fields


def wait_blocking(build: Path, target: server, url_file: Path, timeout=120):
    """hvicapd opens its port before its lists are in: polls, with a bound,
    until the first URL of `url_file` (a listed host) is blocked."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if load(build, target, 1, 1, 0, url_file)["answered_200"] == 1:
            return
        time.sleep(0.2)
    raise TimeoutError(f"{target.service} on port {target.port} blocks nothing after {timeout} s")


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    ap.add_argument("--before", help="an earlier hvicapd binary, measured beside this build's")
    ap.add_argument("--count", type=int, default=20000, help="transactions in total per run")
    ap.add_argument("--rounds", type=int, default=3, help="rounds; each figure is their median")
    ap.add_argument("--body", type=int, default=0, help="request body bytes (0: GET with null-body)")
    ap.add_argument("--target", choices=["hvicapd", "test-daemon"], default="hvicapd")
    ap.add_argument("--threads", default="default",
                    help="ICAP worker threads of hvicapd (default: its own default, one per core)")
    ap.add_argument("--quick", action="store_true", help="a short run to see that it works: 600 transactions")
    ap.add_argument("--sample-lists", action="store_true", help="the sample's short lists, not EasyList")
    ap.add_argument("--mix", choices=["blocks", "clean", "both"], default="both")
    ap.add_argument("--load-threads", type=int, default=0,
                    help="threads of the load generator (default: one per connection, up to half the cores)")
    ap.add_argument("--scaling", action="store_true",
                    help="hvicapd alone with only the default policy, at 1, 4 and 16 ICAP threads (64 connections)")
    args = ap.parse_args()
    if args.quick:
        args.count, args.rounds = 600, 1
    threads = args.threads if args.threads == "default" else int(args.threads)
    build = Path(args.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="hv_icap_bench_"))
    hosts = [] if args.sample_lists else listed_hosts(REAL_LISTS / "easylist.txt")
    corpora = write_corpora(work, hosts)
    probe = work / "probe.txt"
    probe.write_text("http://" + (hosts[0] if hosts else SAMPLE_BLOCKED[0]) + "/\n")
    if args.scaling:
        return scaling(build, work, args, corpora["blocks"], probe)
    servers = {}
    try:
        if args.target == "hvicapd":
            servers["hvicapd"] = start_hvicapd(build, work / "ours", threads=threads, logging=3,
                                               real_lists=not args.sample_lists)
            if args.before:
                # An earlier build may need the setting: it gets as many threads.
                before_threads = os.cpu_count() if threads == "default" else threads
                servers["before"] = start_hvicapd(build, work / "before", threads=before_threads, logging=3,
                                                  real_lists=not args.sample_lists, binary=args.before)
        else:
            servers["test-daemon"] = start_test_daemon(build, 9 if threads == "default" else threads)
        if hosts:
            (work / "hosts.txt").write_text("\n".join(hosts) + "\n")
            servers["url_check"] = start_url_check(work / "url_check", C_ICAP_TUNING, work / "hosts.txt")
        (work / "echo").mkdir()
        servers["echo"] = start_c_icap(work / "echo", C_ICAP_TUNING)
        names = list(servers)
        for name in names:
            # The pass-everything test daemon blocks nothing; it serves once its port is open.
            if name not in ("echo", "test-daemon"):
                wait_blocking(build, servers[name], probe)
        ours = names[0]
        mixes = ["blocks", "clean"] if args.mix == "both" else [args.mix]
        print(f"REQMOD, body {args.body} bytes, {args.count} transactions per run, median of {args.rounds} "
              f"rounds, hvicapd ICAP threads: {args.threads}, lists: "
              f"{'sample' if args.sample_lists else f'EasyList and EasyPrivacy, {len(hosts)} hosts for url_check'}, "
              f"{os.cpu_count()} cores (shared machine)")
        results = {}
        for rnd in range(args.rounds):
            for mix in mixes:
                for conns in CONNECTIONS:
                    per = max(1, args.count // conns)
                    # Each round starts with another server, so none is always first.
                    order = names[rnd % len(names):] + names[:rnd % len(names)]
                    for name in order:
                        results.setdefault((mix, conns, name), []).append(
                            load(build, servers[name], conns, per, args.body, corpora[mix], args.load_threads))
        for mix in mixes:
            print(f"\n{mix}: {'about one request in five blocked' if mix == 'blocks' else 'nothing blocked'}")
            header = f"{'conns':>5}"
            for name in names:
                header += f" | {name + ' tps':>14} {'p99 us':>8} {'cpu us':>7} {'load us':>7} {'blocked':>7}"
            header += " | " + "  ".join(f"{ours}/{n} tps, p99" for n in names[1:])
            print(header)
            for conns in CONNECTIONS:
                row = f"{conns:>5}"
                figures = {}
                for name in names:
                    runs = results[(mix, conns, name)]
                    figures[name] = (median_of(runs, "tps"), median_of(runs, "p99_us"))
                    row += (f" | {figures[name][0]:>14.0f} {figures[name][1]:>8.1f} {median_of(runs, 'cpu_us'):>7.1f}"
                            f" {median_of(runs, 'load_cpu_us'):>7.1f} {median_of(runs, 'answered_200'):>7.0f}")
                row += " | " + "  ".join(f"{figures[ours][0] / figures[n][0]:.2f}, {figures[ours][1] / figures[n][1]:.2f}"
                                         for n in names[1:])
                print(row)
        busiest = max((max(r["busy"] for r in runs), key) for key, runs in results.items())
        print(f"\nload generator: its threads were at most {busiest[0]:.0%} busy "
              f"({busiest[1][2]}, {busiest[1][0]}, {busiest[1][1]} connections)"
              + ("; near saturation the figures are the generator's, not the server's: raise --load-threads"
                 if busiest[0] >= 0.85 else ""))
    finally:
        stop_all(list(servers.values()))
        shutil.rmtree(work, ignore_errors=True)


def scaling(build: Path, work: Path, args, urls, probe):
    """One policy for every user, so any gain comes from analysing one
    policy's transactions in parallel."""
    print(f"REQMOD, only the default policy, 64 connections, {args.count} transactions per run, "
          f"URL corpus (about 1 in 5 blocked)")
    print(f"{'threads':>7} | {'tps':>9} {'p50 us':>8} {'p99 us':>9} | vs 1 thread")
    base = None
    for threads in (1, 4, 16):
        run = work / f"threads{threads}"
        run.mkdir()
        server = start_hvicapd(build, run, threads=threads, logging=3, only_default=True,
                               real_lists=not args.sample_lists)
        try:
            wait_blocking(build, server, probe)
            fields = load(build, server, 64, max(1, args.count // 64), args.body, urls, args.load_threads)
        finally:
            stop_all([server])
        base = base or fields["tps"]
        print(f"{threads:>7} | {fields['tps']:>9.0f} {fields['p50_us']:>8.1f} {fields['p99_us']:>9.1f} | "
              f"{fields['tps'] / base:.2f}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
