#!/usr/bin/env python3
"""Resident memory of hvicapd with Debian's EasyList and EasyPrivacy in place
of the sample's lists: after start-up, then after N REQMOD transactions of a
browsing mix (bench/adblock/make_corpus.py: about one request in seven to a
host the lists name) at 8 connections, and once more 3 s after the last one.
The transactions start once the lists are loaded (a listed host is blocked)
and the daemon has settled for 2 s.
Prints VmRSS, VmHWM and the heap's share (RssAnon) at each point; the peak
during the last burst alone (VmHWM is reset before it), and the daemon's CPU
per transaction over that burst, the writing of its events included (taken
after the idle pause, when the last events are on disk). Use a release build:

    cmake --build build/release --target hvicapd icap_load
    bench/memory/run_bench.py [--build build/release] [--count 100000] [--threads N]
    bench/memory/run_bench.py --before old/bin/hvicapd [--rounds 3]

With --before, an earlier hvicapd binary runs the same steps beside this
build's, in interleaved rounds (old, new, old, new, ...), and the medians of
both are printed side by side; --no-events adds this build once more with
every monitor sink off (no activity events: what they cost shows beside it).

Runs as root (hvicapd runs in a private install root, as bench/icap does).
Reference: e2guardian 5.3.5 with the same lists' 91,342 hosts held 30-35 MB
on this kind of machine; the goal is at most 1.5 times that.
"""
import argparse
import json
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "icap"))
from run_bench import listed_hosts, process_tree_cpu, wait_blocking  # noqa: E402
from servers import SOURCE, start_hvicapd, stop_all  # noqa: E402

LISTS = Path("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
             "assets/thirdparties/easylist")
IDLE_SECONDS = 3
SETTLE_SECONDS = 2


def memory(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return {k: int(v) / 1024 for k, v in re.findall(r"^(VmRSS|VmHWM|RssAnon|RssFile):\s+(\d+) kB", status, re.M)}


def show(label, m):
    print(f"  {label:<28} VmRSS {m['VmRSS']:7.1f} MB  VmHWM {m['VmHWM']:7.1f} MB  "
          f"RssAnon {m['RssAnon']:7.1f} MB  RssFile {m['RssFile']:6.1f} MB", flush=True)


def one_run(build: Path, binary, work: Path, urls: Path, args, no_events=False):
    """The steps once; returns the readings that are compared."""
    lists = Path(args.lists)

    def real_lists(etc: Path):
        spool = etc.parent / "var" / "spool"
        (spool / "adblock" / "easylist.txt").write_bytes((lists / "easylist.txt").read_bytes())
        (spool / "privacy" / "easyprivacy.txt").write_bytes((lists / "easyprivacy.txt").read_bytes())
        if no_events:
            monitor = etc / "traffic" / "monitor.json"
            settings = json.loads(monitor.read_text())
            for section in settings.values():
                if isinstance(section, dict) and "enable" in section:
                    section["enable"] = False
            monitor.write_text(json.dumps(settings, indent=2))

    server = start_hvicapd(build, work, threads=args.threads, edit_etc=real_lists, binary=binary)
    pid = server.proc.pid
    result = {}
    try:
        show("after start", memory(pid))
        # The port opens before the lists are in, and the pages their load
        # frees go back to the system within a second or two: neither may
        # overlap the transactions.
        wait_blocking(build, server, work.parent / "probe.txt")
        time.sleep(SETTLE_SECONDS)
        show("lists loaded", memory(pid))
        done = 0
        steps = [s for s in (1000, args.count // 10, args.count) if s > 0]
        for i, step in enumerate(steps):
            if step <= done:
                continue
            last = i == len(steps) - 1
            # icap_load's count is per connection.
            per_connection = max(1, (step - done) // args.connections)
            if last:
                result["hwm_before_burst"] = memory(pid)["VmHWM"]
                # Peak of the burst alone: "5" resets VmHWM to the current VmRSS.
                Path(f"/proc/{pid}/clear_refs").write_text("5")
                cpu_before = process_tree_cpu(pid)
            out = subprocess.run([str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port",
                                  str(server.port), "--service", server.service, "--connections",
                                  str(args.connections), "--count", str(per_connection), "--urls", str(urls)],
                                 capture_output=True, text=True, timeout=900)
            if out.returncode != 0:
                raise RuntimeError(f"load failed: {out.stdout} {out.stderr}")
            m = memory(pid)
            sent = int(re.search(r"transactions=(\d+)", out.stdout).group(1))
            show(f"after {done + sent} transactions", m)
            if last:
                result["rss_after_burst"] = m["VmRSS"]
                result["anon_after_burst"] = m["RssAnon"]
                burst = sent
                result["tps"] = float(re.search(r"tps=([\d.]+)", out.stdout).group(1))
            done += sent
        # The activity events of the last moments are still queued when the
        # load ends; idle, the daemon writes them and settles.
        time.sleep(IDLE_SECONDS)
        m = memory(pid)
        show(f"{IDLE_SECONDS} s later, idle", m)
        result["rss_idle"] = m["VmRSS"]
        result["hwm_burst"] = m["VmHWM"]
        result["cpu_us"] = (process_tree_cpu(pid) - cpu_before) * 1e6 / burst
        print(f"  peak during the last burst   VmHWM {m['VmHWM']:7.1f} MB; list load peak (VmHWM before it) "
              f"{result['hwm_before_burst']:.1f} MB; CPU {result['cpu_us']:.1f} us per transaction at "
              f"{result['tps']:.0f} per second", flush=True)
    finally:
        stop_all([server])
    return result


KEYS = [("rss_after_burst", "VmRSS right after the burst, MB"), ("anon_after_burst", "RssAnon right after it, MB"),
        ("hwm_burst", "VmHWM during the burst, MB"), ("rss_idle", f"VmRSS {IDLE_SECONDS} s later, MB"),
        ("hwm_before_burst", "VmHWM before the burst (list load), MB"),
        ("cpu_us", "CPU per transaction over the burst, us"), ("tps", "transactions per second in the burst")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    ap.add_argument("--before", help="an earlier hvicapd binary, measured beside this build's")
    ap.add_argument("--rounds", type=int, default=None, help="runs of each side (default 3 with --before, else 1)")
    ap.add_argument("--count", type=int, default=100000, help="transactions before the last reading")
    ap.add_argument("--threads", type=int, default=None, help="icap_threads (None: the sample's setting)")
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--lists", default=str(LISTS))
    ap.add_argument("--no-events", action="store_true",
                    help="also this build with every sink of traffic/monitor.json off: no activity events "
                         "at all (the floor)")
    args = ap.parse_args()
    build = Path(args.build)
    lists = Path(args.lists)
    rounds = args.rounds or (3 if args.before else 1)
    sides = [("before", args.before, False), ("after", None, False)] if args.before else \
        [("this build", None, False)]
    if args.no_events:
        sides.append(("no events", None, True))

    with tempfile.TemporaryDirectory(prefix="hv_memory_bench_") as tmp:
        work = Path(tmp)
        corpus = work / "corpus.tsv"
        subprocess.run([sys.executable, str(HERE.parent / "adblock" / "make_corpus.py"), str(corpus), "20000",
                        str(lists / "easylist.txt"), str(lists / "easyprivacy.txt")], check=True)
        (work / "probe.txt").write_text(f"http://{listed_hosts(lists / 'easylist.txt')[0]}/\n")
        urls = work / "urls.txt"
        urls.write_text("".join(line.split("\t")[0].replace("https://", "http://", 1) + "\n"
                                for line in corpus.read_text().splitlines()))
        runs = {name: [] for name, _, _ in sides}
        for r in range(rounds):
            for name, binary, no_events in sides:
                print(f"round {r + 1}, {name}:", flush=True)
                run_root = work / f"{name}-{r}".replace(" ", "_")
                runs[name].append(one_run(build, binary, run_root, urls, args, no_events))
                shutil.rmtree(run_root)  # its event files are some 50 MB
        if rounds > 1 or len(sides) > 1:
            print(f"\nmedians of {rounds} round(s)" + (" (interleaved)" if len(sides) > 1 else ""))
            print(f"{'':<42}" + "".join(f"{name:>12}" for name, _, _ in sides))
            for key, label in KEYS:
                print(f"{label:<42}" + "".join(f"{statistics.median(x[key] for x in runs[name]):12.1f}"
                                               for name, _, _ in sides))


if __name__ == "__main__":
    main()
