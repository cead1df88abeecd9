#!/usr/bin/python3
"""Adapted pages byte for byte: two builds of hvicapd over one corpus of real pages.

Starts hvicapd from each build (the sample configuration in a private install
root, every user on the "default" policy, with its phrase scan switched on)
and sends each page of the corpus to both by RESPMOD, without preview and
without "Allow: 204", so each answers with the page as it would pass it. Any
difference in the answers (status, the HTTP head, the body; apart from dates
the time a check took and the incident number) is printed and makes the exit status 1.

The corpus: the HTML pages that Debian's packages install under /usr/share
(read as shipped, naming no charset, and again naming UTF-8 where they are
UTF-8), each also with the sample's ad elements planted and a paragraph in
the page's own script, and converted to windows-1251, KOI8-R and ISO-8859-1
(with Cyrillic or Latin text of their own), some with the sample's weighted
phrases so that the phrase scan blocks them.

Usage: bench/respmod/compare_pages.py --before build/before --after build/release
       [--limit N] [--keep DIR]   (DIR: keeps the pages and both answers of every difference)
       [--no-phrases]             (the policy as the sample has it: element hiding without
                                   the phrase scan, where the parser reads no page text)
"""
import argparse
import random
import re
import shutil
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "bench" / "icap"))
from icap_client import client  # noqa: E402
from servers import start_hvicapd, stop_all  # noqa: E402

CYRILLIC = "Привет, это страница на русском языке: съешь же ещё этих мягких французских булок."
LATIN = "Voilà une page en français: où est le café? Über Straße, niño, façade."
PHRASES = "alpha beta gamma delta"


def pages():
    """(path, bytes) of the shipped pages, largest first is not needed: sorted by path."""
    found = []
    for p in sorted(Path("/usr/share").rglob("*.htm*")):
        if p.is_symlink() or not p.is_file() or p.suffix not in (".html", ".htm"):
            continue
        data = p.read_bytes()
        if 0 < len(data) <= 512 * 1024:
            found.append((p, data))
    return found


def plant(text: str, extra: str, rnd: random.Random, phrases: bool) -> str:
    """The sample list's ad elements after some paragraphs and one paragraph
    of `extra` text (and of the weighted phrases) after the body tag."""
    parts = re.split(r"(?i)(<p[ >])", text)
    out = []
    for i, part in enumerate(parts):
        if i % 2 == 1 and rnd.random() < 0.3:
            out.append(f'<div class="sample-ad" id="x{i}" style="color:red">{extra[:12]}</div>')
        out.append(part)
    text = "".join(out)
    para = f"<p title=\"{extra[:20]}\">{extra}{' ' + PHRASES if phrases else ''}</p>"
    m = re.search(r"(?i)<body[^>]*>", text)
    return text[:m.end()] + para + text[m.end():] if m else para + text


def with_charset(text: str, charset: str) -> str:
    """The page's own meta charset, if any, names `charset` instead."""
    return re.sub(r"(?i)(<meta[^>]*charset=[\"']?)[\w-]+", lambda m: m.group(1) + charset, text)


def corpus(limit=None):
    rnd = random.Random(44)
    cases = []
    for path, data in pages():
        name = str(path)
        cases.append((name + " as shipped", "text/html", data))
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        cases.append((name + " utf-8, ads", "text/html; charset=utf-8",
                      plant(text, LATIN + " " + CYRILLIC, rnd, rnd.random() < 0.2).encode("utf-8")))
        for charset, extra in (("windows-1251", CYRILLIC), ("koi8-r", CYRILLIC), ("iso-8859-1", LATIN)):
            page = with_charset(plant(text, extra, rnd, rnd.random() < 0.2), charset)
            body = page.encode(charset, errors="xmlcharrefreplace")
            # Half name the charset in the head, half only in the page's meta (or not at all).
            header = f"text/html; charset={charset}" if rnd.random() < 0.5 else "text/html"
            cases.append((f"{name} {charset}, ads{'' if 'charset' in header else ', no header charset'}",
                          header, body))
    return cases[:limit] if limit else cases


def respmod(port: int, content_type: str, body: bytes, index: int) -> bytes:
    """One RESPMOD exchange; the answer as it came, up to the end of its body."""
    req = f"GET http://pages{index % 7}.example/page{index}.html HTTP/1.1\r\nHost: pages{index % 7}.example\r\n\r\n"
    res = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n"
    head = (f"RESPMOD icap://127.0.0.1:{port}/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n"
            f"Encapsulated: req-hdr=0, res-hdr={len(req)}, res-body={len(req) + len(res)}\r\n\r\n")
    chunked = (f"{len(body):x}\r\n".encode() + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
    c = client(port)
    try:
        return c.exchange(head.encode() + req.encode() + res.encode() + chunked)
    finally:
        if c.sock is not None:
            c.sock.close()


def comparable(answer: bytes) -> bytes:
    """The answer without what differs from run to run: dates, the time a
    check took (a header, and a line of block pages), the incident number
    (counted from the daemon's start, which the port probe may or may not
    reach first) and so the lengths."""
    end = answer.find(b"\r\n\r\n")
    if end < 0:
        return answer
    icap, rest = answer[:end + 4], answer[end + 4:]
    enc = re.search(rb"(?im)^Encapsulated:.*res-body=(\d+)", icap)
    if enc:
        http, chunks = rest[:int(enc.group(1))], rest[int(enc.group(1)):]
        body, pos = b"", 0
        while True:
            eol = chunks.find(b"\r\n", pos)
            size = int(chunks[pos:eol].split(b";")[0] or b"0", 16) if eol >= 0 else 0
            if size == 0:
                break
            body += chunks[eol + 2:eol + 2 + size]
            pos = eol + 2 + size + 2
        rest = http + body
    rest = re.sub(rb"checked in \d+ ms", b"checked in - ms", rest)
    rest = re.sub(rb'id="incident">\d+<', b'id="incident">-<', rest)
    rest = re.sub(rb"\d{4}-\w{3}-\d\d \d\d:\d\d:\d\d", b"(time)", rest)
    varying = rb"Date|ISTag|X-Halvetra-Timing|X-Halvetra-IID|Content-Length|Encapsulated"
    return re.sub(rb"(?im)^(" + varying + rb"):[^\r\n]*\r\n", b"", icap + rest)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--limit", type=int)
    ap.add_argument("--keep")
    ap.add_argument("--no-phrases", action="store_true")
    args = ap.parse_args()

    def phrase_scan(etc: Path):
        rules = etc / "trelvik" / "policies" / "default" / "rules" / "block_adult.json"
        rules.write_text(re.sub(r'"fulltext_detection_enable": false', '"fulltext_detection_enable": true',
                                rules.read_text()))

    cases = corpus(args.limit)
    works = [Path(tempfile.mkdtemp(prefix="hv_compare_pages_")) for _ in range(2)]
    servers = []
    try:
        for build, work in zip((args.before, args.after), works):
            servers.append(start_hvicapd(Path(build).resolve(), work, threads=4, only_default=True,
                                         edit_etc=None if args.no_phrases else phrase_scan))
        differ = 0
        kinds = {"changed": 0, "unchanged": 0, "blocked": 0, "other": 0}
        for i, (label, content_type, body) in enumerate(cases):
            a, b = (respmod(s.port, content_type, body, i) for s in servers)
            if comparable(a) != comparable(b):
                differ += 1
                print(f"DIFFERS: {label} ({content_type})")
                if args.keep:
                    keep = Path(args.keep)
                    keep.mkdir(parents=True, exist_ok=True)
                    (keep / f"{i}.page").write_bytes(body)
                    (keep / f"{i}.before").write_bytes(a)
                    (keep / f"{i}.after").write_bytes(b)
            status = re.match(rb"ICAP/1.0 (\d+)", b)
            http = re.search(rb"HTTP/1.1 (\d+)", b)
            if status and status.group(1) == b"200" and http and http.group(1) == b"403":
                kinds["blocked"] += 1
            elif status and status.group(1) == b"200" and body not in b:
                kinds["changed"] += 1
            elif status and status.group(1) in (b"200", b"204"):
                kinds["unchanged"] += 1
            else:
                kinds["other"] += 1
        print(f"{len(cases)} pages, {differ} differ; answers: " + ", ".join(f"{v} {k}" for k, v in kinds.items()))
        return 1 if differ else 0
    finally:
        stop_all(servers)
        for w in works:
            shutil.rmtree(w, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
