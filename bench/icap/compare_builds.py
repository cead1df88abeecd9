#!/usr/bin/env python3
"""Sends the same REQMOD traffic through two hvicapd binaries and compares
every answer and every activity event byte for byte.

    bench/icap/compare_builds.py OLD_HVICAPD NEW_HVICAPD [--count 12000]

Both run the sample configuration with Debian's EasyList and EasyPrivacy in
private install roots (bench/icap/servers.py). The traffic, the same on
every run (fixed seed), mixes the URL mixes of run_bench.py (list hosts,
the sample's blocked names, ordinary pages) with request shapes: GET without
a body, POST with a body sent whole, with a preview and with the whole body
in the preview, without "Allow: 204", users and addresses that other sample
policies take (one of them hides its events), OPTIONS and malformed heads.
The requests go in order over one connection at a time (a new one after
each answer that closes), so incident numbers are the same on both sides. After the traffic the
writers have flushed and the events of var/monitor are compared in incident
order. What measures time is masked, everything else must be identical: the
events' timestamp, duration, timing and mtime, and the block page's time
and timing with the length fields that follow from them (see TIME_FIELDS).
Exit status 0 when nothing differs.
"""
import argparse
import json
import random
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import SAMPLE_BLOCKED, listed_hosts, ordinary_url  # noqa: E402
from icap_client import client  # noqa: E402
from servers import REAL_LISTS, SOURCE, start_hvicapd, stop_all  # noqa: E402

# The block page tells when it was made and how long the check took (a
# cell of the page and its X-Halvetra-Timing header): those are masked, and
# with them the length fields whose digits follow from them (Content-Length,
# the chunk size, the body's offset); the rest of the answer's length must
# still be the same.
TIME_FIELDS = re.compile(rb'(<td id="timestamp">|\r\nX-Halvetra-Timing: )([^<\r]*)')
LENGTHS = re.compile(rb"(Content-Length: |res-body=|\r\n\r\n(?=[0-9a-f]+\r\n<))[0-9a-f]+")
PROBES = 1000  # incident numbers taken before the compared traffic
TIME_KEYS = re.compile(rb'(\t"(?:timestamp|duration|timing|mtime)":)\d+')
USERS = [  # (X-Client-IP, X-Client-Username) the sample's policies take
    ("127.0.0.1", None), ("127.0.0.1", None), ("127.0.0.1", None), ("192.168.30.20", None),
    ("192.168.20.5", None), ("10.0.0.7", "alice"), ("10.0.0.8", "CORP\\bob")]


def icap_request(port, url, rnd):
    """One REQMOD (or, now and then, an OPTIONS or a malformed head)."""
    kind = rnd.random()
    if kind < 0.01:
        return f"OPTIONS icap://127.0.0.1:{port}/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode()
    if kind < 0.02:
        return f"REQMOD icap://127.0.0.1:{port}/reqmod ICAP/1.0\r\nEncapsulated: req-hdr=x\r\n\r\n".encode()
    ip, user = rnd.choice(USERS)
    host = url.split("/")[2]
    head = [f"REQMOD icap://127.0.0.1:{port}/reqmod ICAP/1.0", "Host: 127.0.0.1"]
    if rnd.random() < 0.9:
        head.append("Allow: 204")
    head.append(f"X-Client-IP: {ip}")
    if user:
        head.append(f"X-Client-Username: {user}")
    body = b""
    shape = rnd.random()
    method = "GET"
    if shape < 0.1:
        method = "POST"
        body = bytes(rnd.choice(b"abcdefghij") for _ in range(rnd.choice([10, 300, 5000, 9000])))
    http = [f"{method} {url} HTTP/1.1", f"Host: {host}", "User-Agent: compare/1.0", "Accept: */*"]
    if rnd.random() < 0.3:
        http.append(f"Referer: http://www.{rnd.choice(['debian.org', 'example.com'])}/")
    if body:
        http.append(f"Content-Length: {len(body)}")
    http_head = ("\r\n".join(http) + "\r\n\r\n").encode()
    if not body:
        head.append(f"Encapsulated: req-hdr=0, null-body={len(http_head)}")
        return ("\r\n".join(head) + "\r\n\r\n").encode() + http_head
    preview = rnd.random() < 0.5
    if preview:
        n = min(len(body), 4096)
        head.append(f"Preview: {n}")
    head.append(f"Encapsulated: req-hdr=0, req-body={len(http_head)}")
    out = ("\r\n".join(head) + "\r\n\r\n").encode() + http_head
    if preview:
        n = min(len(body), 4096)
        out += b"%x\r\n" % n + body[:n] + b"\r\n"
        if n == len(body):
            return out + b"0; ieof\r\n\r\n"
        return out + b"0\r\n\r\n", b"%x\r\n" % (len(body) - n) + body[n:] + b"\r\n0\r\n\r\n"
    return out + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"


def events_of(monitor: Path):
    """Every event text of the monitor files, time fields masked, by incident."""
    events = []
    for f in sorted(monitor.glob("*.monitor")):
        text = f.read_bytes()
        # The objects as written, cut where one ends and the next begins.
        found = re.findall(rb"\{\n\t\"timestamp\".*?\}\n", text, flags=re.S)
        assert len(found) == len(json.loads(text)["events"]), f"{f}: objects not found as written"
        events += [TIME_KEYS.sub(rb"\1#", raw) for raw in found]
    events.sort(key=iid_of)
    return events


def iid_of(event):
    return int(re.search(rb'"iid":(\d+)', event).group(1))


def probe(port):
    blocked = f"http://{listed_hosts(REAL_LISTS / 'easylist.txt')[0]}/"
    return icap_request(port, blocked, random.Random(1))


def run(binary, work: Path, requests, port_holder):
    """The answers to `requests` and the events they left. The daemon builds
    its filters after it opens its port: it is asked with a listed host until
    it blocks, then OPTIONS requests bring the incident numbers to PROBES on
    both sides, so the real traffic starts at the same number."""
    server = start_hvicapd(SOURCE / "build" / "release", work, threads=2, logging=3, real_lists=True,
                           binary=binary)
    monitor = work / "root" / "var" / "monitor"
    try:
        port_holder.append(server.port)
        c = client(server.port)
        asked = 0
        deadline = time.monotonic() + 120
        while not c.exchange(probe(server.port)).startswith(b"ICAP/1.0 200 "):
            asked += 1
            if time.monotonic() > deadline:
                raise TimeoutError("hvicapd blocks nothing after 120 s")
            time.sleep(0.05)
        asked += 1
        options = f"OPTIONS icap://127.0.0.1:{server.port}/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode()
        for _ in range(PROBES - asked):
            c.exchange(options)
        answers = [c.exchange(build(server.port)) for build in requests]
        # The writer thread writes once a second; stopped by SIGTERM, a daemon in
        # the foreground ends at once, so the events are awaited first: until
        # their count stays the same for three turns, within a bound.
        last, same, deadline = -1, 0, time.monotonic() + 60
        while same < 3 and time.monotonic() < deadline:
            time.sleep(1)
            now = sum(f.read_bytes().count(b'\t"timestamp":') for f in monitor.glob("*.monitor"))
            same = same + 1 if now == last else 0
            last = now
    finally:
        stop_all([server])
    return answers, [e for e in events_of(monitor) if iid_of(e) > PROBES]


def masked(answer, port):
    """The answer with its time fields masked (see TIME_FIELDS), and the
    length of what is left of it; the server's port, which differs, becomes
    PORT."""
    answer = answer.replace(str(port).encode(), b"PORT")
    times = list(TIME_FIELDS.finditer(answer))
    if not times:
        return answer, len(answer)
    rest = len(answer) - sum(len(m.group(2)) for m in times)
    return LENGTHS.sub(rb"\1#", TIME_FIELDS.sub(rb"\1#", answer)), rest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--count", type=int, default=12000)
    args = ap.parse_args()
    rnd = random.Random(44)
    hosts = listed_hosts(REAL_LISTS / "easylist.txt")
    privacy_hosts = listed_hosts(REAL_LISTS / "easyprivacy.txt")
    urls = []
    for _ in range(args.count):
        r = rnd.random()
        if r < 0.15:
            urls.append(f"http://{rnd.choice(['', 'www.'])}{rnd.choice(hosts)}/ad{rnd.randrange(99)}.js")
        elif r < 0.2:
            urls.append(f"http://{rnd.choice(privacy_hosts)}/p.gif?id={rnd.randrange(999)}")
        elif r < 0.25:
            urls.append("http://" + rnd.choice(SAMPLE_BLOCKED))
        else:
            urls.append(ordinary_url(rnd))
    # Each request is made from its URL and its own seed, with the server's port.
    seeds = [rnd.randrange(1 << 30) for _ in urls]
    requests = [lambda port, u=u, s=s: icap_request(port, u, random.Random(s)) for u, s in zip(urls, seeds)]
    work = Path(tempfile.mkdtemp(prefix="hv_icap_compare_"))
    try:
        ports = []
        old_answers, old_events = run(args.old, work / "old", requests, ports)
        new_answers, new_events = run(args.new, work / "new", requests, ports)
        old_answers = [masked(a, ports[0]) for a in old_answers]
        new_answers = [masked(a, ports[1]) for a in new_answers]
        differ = [i for i, (a, b) in enumerate(zip(old_answers, new_answers)) if a != b]
        kinds = {}
        for a, _ in old_answers:
            status = a[a.rfind(b"ICAP/1.0 "):][:12].decode()
            kinds[status] = kinds.get(status, 0) + 1
        print(f"{len(requests)} requests: answers {kinds}, {sum(n for _, n in old_answers)} bytes; "
              f"{len(differ)} answers differ")
        for i in differ[:3]:
            a, b = old_answers[i][0], new_answers[i][0]
            at = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
            print(f"  request {i}, from byte {at}:\n    old {a[max(0, at - 80):at + 120]!r}\n"
                  f"    new {b[max(0, at - 80):at + 120]!r}")
        event_differ = len(old_events) != len(new_events) or any(a != b for a, b in zip(old_events, new_events))
        print(f"events: {len(old_events)} before, {len(new_events)} after, "
              f"{sum(len(e) for e in old_events)} bytes; {'they differ' if event_differ else 'identical'} "
              f"(time fields masked)")
        if event_differ:
            for a, b in zip(old_events, new_events):
                if a != b:
                    print(f"  first difference:\n    old {a!r}\n    new {b!r}")
                    break
        return 1 if differ or event_differ else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
