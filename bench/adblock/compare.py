#!/usr/bin/env python3
"""Prints our list figures beside the reference engine's, with ratios."""
import json
import os
import sys


def by_name(path):
    with open(path) as f:
        return {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}


def verdicts(ours_path, ref_path, corpus_path):
    """Counts the requests on which the two engines decide differently."""
    with open(ours_path) as f:
        ours = f.read().split()
    with open(ref_path) as f:
        ref = f.read().split()
    corpus = []
    if corpus_path:
        with open(corpus_path) as f:
            corpus = f.read().splitlines()
    differ = [i for i, (a, b) in enumerate(zip(ours, ref)) if a != b]
    print("%-28s %12d of %d%s" % ("verdicts different", len(differ), min(len(ours), len(ref)),
                                  "" if len(ours) == len(ref) else " (lengths differ!)"))
    for i in differ[:10]:
        print("  ours %s, reference %s: %s" % (ours[i], ref[i], corpus[i] if i < len(corpus) else i))


def main():
    ours = by_name(sys.argv[1])
    with open(sys.argv[2]) as f:
        ref = json.load(f)
    print("%-28s %12s %12s %8s" % ("figure", "ours", "reference", "ratio"))

    def row(label, mine, theirs, unit):
        ratio = mine / theirs if theirs else float("nan")
        print("%-28s %10.3f%-2s %10.3f%-2s %8.2f" % (label, mine, unit, theirs, unit, ratio))

    load = ours["BM_load_lists"]
    row("list load (both lists)", load["real_time"], ref["parse_ms"], "ms")
    row("memory after load", load["heap_mb"], ref["heap_mb"], "MB")
    for phase, name in (("cold", "BM_match_cold"), ("warm", "BM_match_warm")):
        b = ours[name]
        for key, label in (("median_us", "median"), ("p99_us", "p99"), ("p999_us", "p99.9")):
            row("%s per request %s" % (phase, label), b[key], ref[phase][key], "us")
        print("%-28s %12.4f %12.4f" % ("%s blocked fraction" % phase, b["blocked_fraction"],
                                        ref[phase]["blocked_fraction"]))
    if len(sys.argv) > 5:
        verdicts(sys.argv[4], sys.argv[5], sys.argv[6] if len(sys.argv) > 6 else None)
    if len(sys.argv) > 3 and os.path.exists(sys.argv[3]) and os.path.getsize(sys.argv[3]):
        print()
        print("URL and tag scanners:")
        with open(sys.argv[3]) as f:
            scanner = json.load(f)["benchmarks"]
        for b in scanner:
            extra = " ".join("%s=%.3f" % (k, v) for k, v in b.items()
                             if isinstance(v, float) and k not in ("real_time", "cpu_time", "iterations"))
            print("  %-40s %10.3f %s %s" % (b["name"], b["real_time"], b.get("time_unit", ""), extra))


if __name__ == "__main__":
    main()
