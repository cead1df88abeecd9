#!/usr/bin/env python3
"""Resident memory of hvicapd with Debian's EasyList and EasyPrivacy in place
of the sample's lists: after start-up, then after N REQMOD transactions of a
browsing mix (bench/adblock/make_corpus.py: about one request in seven to a
host the lists name) at 8 connections, and once more 3 s after the last one.
Prints VmRSS, VmHWM and the heap's share (RssAnon) at each point. Use a release build:

    cmake --build build/release --target hvicapd icap_load
    bench/memory/run_bench.py [--build build/release] [--count 100000] [--threads N]

Runs as root (hvicapd runs in a private install root, as bench/icap does).
Reference: e2guardian 5.3.5 with the same lists' 91,342 hosts held 30-35 MB
on this kind of machine; the goal is at most 1.5 times that.
"""
import argparse
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "icap"))
from servers import SOURCE, start_hvicapd, stop_all  # noqa: E402

LISTS = Path("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
             "assets/thirdparties/easylist")


def memory(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return {k: int(v) / 1024 for k, v in re.findall(r"^(VmRSS|VmHWM|RssAnon|RssFile):\s+(\d+) kB", status, re.M)}


def show(label, pid):
    m = memory(pid)
    print(f"{label:<28} VmRSS {m['VmRSS']:7.1f} MB  VmHWM {m['VmHWM']:7.1f} MB  "
          f"RssAnon {m['RssAnon']:7.1f} MB  RssFile {m['RssFile']:6.1f} MB", flush=True)
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(SOURCE / "build" / "release"))
    ap.add_argument("--count", type=int, default=100000, help="transactions before the last reading")
    ap.add_argument("--threads", type=int, default=None, help="icap_threads (None: the sample's setting)")
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--lists", default=str(LISTS))
    args = ap.parse_args()
    build = Path(args.build)
    lists = Path(args.lists)

    def real_lists(etc: Path):
        spool = etc.parent / "var" / "spool"
        (spool / "adblock" / "easylist.txt").write_bytes((lists / "easylist.txt").read_bytes())
        (spool / "privacy" / "easyprivacy.txt").write_bytes((lists / "easyprivacy.txt").read_bytes())

    with tempfile.TemporaryDirectory(prefix="hv_memory_bench_") as tmp:
        work = Path(tmp)
        corpus = work / "corpus.tsv"
        subprocess.run([sys.executable, str(HERE.parent / "adblock" / "make_corpus.py"), str(corpus), "20000",
                        str(lists / "easylist.txt"), str(lists / "easyprivacy.txt")], check=True)
        urls = work / "urls.txt"
        urls.write_text("".join(line.split("\t")[0].replace("https://", "http://", 1) + "\n"
                                for line in corpus.read_text().splitlines()))
        server = start_hvicapd(build, work, threads=args.threads, edit_etc=real_lists)
        try:
            show("after start", server.proc.pid)
            done = 0
            for step in (1000, args.count // 10, args.count):
                if step <= done:
                    continue
                out = subprocess.run([str(build / "bench" / "icap_load"), "--mode", "reqmod", "--port",
                                      str(server.port), "--service", server.service, "--connections",
                                      str(args.connections), "--count", str(step - done), "--urls", str(urls)],
                                     capture_output=True, text=True, timeout=900)
                if out.returncode != 0:
                    raise RuntimeError(f"load failed: {out.stdout} {out.stderr}")
                done = step
                show(f"after {done} transactions", server.proc.pid)
            # The activity events of the last second are still queued when
            # the load ends; idle, the daemon settles.
            time.sleep(3)
            show("3 s later, idle", server.proc.pid)
        finally:
            stop_all([server])


if __name__ == "__main__":
    main()
