#!/usr/bin/python3
"""RESPMOD throughput: our ICAP service beside c-icap's echo service, same run.

Starts, on loopback ports of their own:
  - c-icap with its echo service (the reference),
  - hvicapd with the sample configuration in a private install root (as the
    end-to-end tests do), when it serves ICAP in this build,
  - icap_test_daemon, the same server with a test processor, asked through the
    URL to collect and scan every body whole ("full": the echo service's work);
then runs bench/icap's load generator (icap_load --mode respmod) against all
of them at 20 KiB, 500 KiB and 5 MiB bodies over 1 and 8 connections, with
Squid's 4096-byte preview and without a preview, and prints MB/s and the
ratio to the echo service. The servers are started by bench/icap/servers.py.
Then HTML pages of 20 KiB, 500 KiB and 1 MiB, each once with ad elements the
sample's lists hide and once without, go to hvicapd (the sample policies scan
and rewrite them), to a second hvicapd whose policies also scan the page text
for weighted phrases ("phrases"), and to the echo service in the same run, in
interleaved rounds; each figure is the median of the rounds (--no-html leaves
this out). --before BUILD adds the hvicapd of another build beside them, so
that a change is measured against what it replaces in one run.

Usage: bench/respmod/run_bench.py [--build build/release] [--min-time 1.0] [--rounds 3]
       bench/respmod/run_bench.py --html-only --before build/before
       bench/respmod/run_bench.py --quick     (a short run, to see that it works)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "bench" / "icap"))
from servers import start_c_icap, start_hvicapd, start_test_daemon, stop_all  # noqa: E402

# As this comparison has always run c-icap: one process, 64 threads, bodies
# kept in memory up to c-icap's own default limit.
C_ICAP_TUNING = {"StartServers": 1, "MaxServers": 1, "MinSpareThreads": 8, "MaxSpareThreads": 64,
                 "ThreadsPerChild": 64, "MaxRequestsPerChild": 0}
SIZES = (20 * 1024, 500 * 1024, 5 * 1024 * 1024)
HTML_SIZES = (20 * 1024, 500 * 1024, 1024 * 1024)
CONNECTIONS = (1, 8)


def html_page(size, seed=11, ads=True):
    """Paragraphs of words with an element the sample's ad lists hide after
    every ~4 KiB of text (`ads`; otherwise one they leave), exactly `size` bytes."""
    import random
    rnd = random.Random(seed)
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(800)]
    out = bytearray(b"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page</title></head><body>\n")
    tail = b"</body></html>\n"
    since_ad = 0
    while len(out) < size - len(tail):
        para = b"<p>" + " ".join(rnd.choice(words) for _ in range(40)).encode() + b"</p>\n"
        out += para
        since_ad += len(para)
        if since_ad >= 4096:
            out += b"<div class=\"sample-ad\">Buy now</div>\n" if ads else b"<div class=\"note\">Read on</div>\n"
            since_ad = 0
    del out[max(0, size - len(tail)):]
    return bytes(out + tail)


def load(load_bin: Path, target, size, conns, preview: bool, seconds: float, page: Path = None):
    """One icap_load run; its figures as a dict, or None when it failed.
    `page` sends that file as a text/html body instead of `size` letters."""
    port, service, tag = target
    body = ["--body-file", str(page), "--content-type", "text/html"] if page else ["--body", str(size)]
    out = subprocess.run([str(load_bin), "--mode", "respmod", "--port", str(port), "--service", service,
                          "--tag", tag, *body, "--preview", "on" if preview else "off",
                          "--connections", str(conns), "--threads", str(conns), "--seconds", str(seconds)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        print(f"  {service} on port {port}, {size // 1024}KiB, {conns} conns: {out.stderr.strip()}", file=sys.stderr)
        return None
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}


def run(load_bin: Path, targets: dict, preview: bool, seconds: float):
    results = {}
    for size in SIZES:
        for conns in CONNECTIONS:
            results[(size, conns)] = {name: load(load_bin, t, size, conns, preview, seconds)
                                      for name, t in targets.items()}
    return results


def run_html(load_bin: Path, targets: dict, work: Path, seconds: float, rounds: int, connections, sizes):
    """No preview and no "Allow: 204", so every server sends every page back
    whole: the echo service as it came, hvicapd rewritten or unchanged. Each
    round asks every server once for every figure, one after the other, so
    that load from elsewhere on the machine hits all of them alike."""
    pages = {}
    for size in sizes:
        for ads in (True, False):
            page = work / f"page{size}{'ads' if ads else 'plain'}.html"
            page.write_bytes(html_page(size, ads=ads))
            pages[(size, ads)] = page
    samples = {}
    for _ in range(rounds):
        for (size, ads), page in pages.items():
            for conns in connections:
                for name, t in targets.items():
                    samples.setdefault((size, ads, conns), {}).setdefault(name, []).append(
                        load(load_bin, t, size, conns, False, seconds, page))
    results = {}
    for key, row in samples.items():
        results[key] = {}
        for name, runs in row.items():
            runs = [r for r in runs if r]
            if runs:
                runs.sort(key=lambda r: r["mbps"])
                results[key][name] = runs[len(runs) // 2]
    return results


def report(title, results, names, rewritten=False):
    """`rewritten`: bodies are expected back changed (hidden elements)."""
    print(f"\n{title}")
    header = f"{'body':>13} {'conns':>5} " + " ".join(f"{n + ' MB/s':>21}" for n in names) + "   ratio to echo"
    print(header)
    for key, row in sorted(results.items(), key=lambda kv: (kv[0][0], not kv[0][1], kv[0][-1])
                           if len(kv[0]) == 3 else kv[0]):
        size, conns = key[0], key[-1]
        label = f"{size // 1024}KiB" + ("" if len(key) == 2 else " ads" if key[1] else " plain")
        cells, ratios = [], []
        echo = (row.get("echo") or {}).get("mbps")
        for n in names:
            b = row.get(n)
            if not b:
                cells.append(f"{'error':>21}")
                continue
            note = "" if b["answered_204"] == 0 else f" ({b['answered_204'] / max(1, b['answered_204'] + b['answered_200']):.0%} 204)"
            if rewritten and n != "echo":
                note += " (unchanged)" if b["echo_ok"] else " (rewritten)"
            elif not b["echo_ok"]:
                note += " (body lost)"
            cells.append(f"{b['mbps']:>9.1f}{note:>12}")
            if n != "echo" and echo:
                ratios.append(f"{n} {b['mbps'] / echo:.2f}")
        print(f"{label:>13} {conns:>5} " + " ".join(cells) + "   " + ", ".join(ratios))


def phrase_scan(etc: Path):
    """Every policy also scans the page text for its weighted phrases."""
    for rules in (etc / "trelvik" / "policies").glob("*/rules/block_adult.json"):
        rules.write_text(rules.read_text().replace('"fulltext_detection_enable": false',
                                                   '"fulltext_detection_enable": true'))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(SOURCE / "build" / "release"))
    parser.add_argument("--min-time", type=float, default=1.0, help="seconds of load per figure")
    parser.add_argument("--threads", type=int, default=9, help="worker threads of the test daemon (hvicapd: 9)")
    parser.add_argument("--quick", action="store_true", help="a short run to see that it works (--min-time 0.2)")
    parser.add_argument("--no-html", action="store_true", help="leave out the HTML pages scanned by the sample policies")
    parser.add_argument("--html-only", action="store_true", help="only the HTML pages (hvicapd beside the echo service)")
    parser.add_argument("--before", help="also the HTML pages through the hvicapd of this build")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the HTML pages (median)")
    parser.add_argument("--connections", default="1,8", help="connections of the HTML pages, comma-separated")
    parser.add_argument("--html-sizes", default=",".join(str(s // 1024) for s in HTML_SIZES),
                        help="KiB of the HTML pages, comma-separated")
    parser.add_argument("--hv-threads", type=int, default=os.cpu_count(),
                        help="ICAP threads of every hvicapd of the HTML pages (the sample's 4 would cap them "
                             "below the echo service's threads at 8 connections)")
    args = parser.parse_args()
    if args.quick:
        args.min_time = 0.2
    build = Path(args.build).resolve()
    load_bin = build / "bench" / "icap_load"
    if not load_bin.exists():
        raise SystemExit(f"{load_bin} is missing: cmake --build {build} --target icap_load icap_test_daemon hvicapd")

    work = Path(tempfile.mkdtemp(prefix="hv_bench_respmod_"))
    servers = []
    try:
        echo = start_c_icap(work, C_ICAP_TUNING)
        servers.append(echo)
        targets = {"echo": (echo.port, "echo", "object")}
        try:
            hv = start_hvicapd(build, work)
            servers.append(hv)
            targets["hvicapd"] = (hv.port, "respmod", "object")
        except (OSError, RuntimeError) as e:
            print(f"hvicapd left out: {e}")
        # "hv-rewrite" makes the test processor ask for the whole body and
        # upper-case it: the full-body path, with one pass over the body more
        # than the echo service makes.
        try:
            test = start_test_daemon(build, args.threads)
            servers.append(test)
            targets["full"] = (test.port, "respmod", "hv-rewrite")
        except (OSError, RuntimeError) as e:
            print(f"icap_test_daemon left out: {e}")
        names = list(targets)
        if not args.no_html and "hvicapd" in targets:
            html_targets = {"echo": targets["echo"]}
            extra = [("hvicapd", build, None), ("phrases", build, phrase_scan)]
            if args.before:
                extra += [("before", Path(args.before).resolve(), None),
                          ("before+phrases", Path(args.before).resolve(), phrase_scan)]
            for name, b, edit in extra:
                try:
                    (work / name).mkdir()
                    s = start_hvicapd(b, work / name, threads=args.hv_threads, edit_etc=edit)
                    servers.append(s)
                    html_targets[name] = (s.port, "respmod", "object")
                except (OSError, RuntimeError) as e:
                    print(f"{name} left out: {e}")
            connections = [int(c) for c in args.connections.split(",")]
            report("HTML pages with ad elements (\"ads\": hvicapd hides them and rewrites the page) and without "
                   "(\"plain\": passed unchanged), the sample policies; MB/s of page bytes sent, no preview, "
                   f"median of {args.rounds} interleaved rounds:",
                   run_html(load_bin, html_targets, work, args.min_time, args.rounds, connections,
                            [int(k) * 1024 for k in args.html_sizes.split(",")]),
                   list(html_targets), rewritten=True)
        if args.html_only:
            return
        report("With a 4096-byte preview (as Squid sends; a server may answer 204 after it):",
               run(load_bin, targets, True, args.min_time), names)
        print("  (a 204 after the preview ends the transaction without the rest of the body crossing ICAP;\n"
              "   MB/s then counts the response bytes decided per second, not bytes carried)")
        report("Without preview (every server returns the whole body):",
               run(load_bin, targets, False, args.min_time), names)
    finally:
        stop_all(servers)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
