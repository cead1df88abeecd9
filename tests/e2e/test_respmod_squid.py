"""Responses through a real Squid whose RESPMOD service is the ICAP server
with the rule-driven test processor (icap_test_daemon), run in a private
install root so that gzip work files land in its var/temp.

Rules are chosen by the request URL: none passes at every step, "hv-full"
collects and scans the whole body and passes it, "hv-full-block" blocks once
the whole body is there, "hv-rewrite" upper-cases the decoded body,
"hv-resp-block" blocks at the response headers."""
import ctypes
import ctypes.util
import gzip
import hashlib
import os
import random
import socket
import time
from urllib.parse import parse_qs, urlparse

import pytest

from conftest import require, wait_until
from peers import HttpOrigin, Squid, start_test_daemon


SIZES = [0, 200, 100 * 1024, 5 * 1024 * 1024]
ENCODINGS = ["identity", "gzip", "br"]
FRAMINGS = ["length", "chunked"]


# --- brotli through the system library (no Python binding is installed) ------
def _brotli_lib(name):
    path = ctypes.util.find_library(name)
    require(path, f"lib{name}")
    return ctypes.CDLL(path)


def brotli_compress(data: bytes) -> bytes:
    enc = _brotli_lib("brotlienc")
    enc.BrotliEncoderMaxCompressedSize.restype = ctypes.c_size_t
    enc.BrotliEncoderMaxCompressedSize.argtypes = [ctypes.c_size_t]
    room = enc.BrotliEncoderMaxCompressedSize(len(data)) or 16
    out = ctypes.create_string_buffer(room)
    size = ctypes.c_size_t(room)
    enc.BrotliEncoderCompress.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_size_t,
                                          ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t), ctypes.c_char_p]
    assert enc.BrotliEncoderCompress(5, 22, 0, len(data), data, ctypes.byref(size), out) == 1
    return out.raw[:size.value]


def brotli_decompress(data: bytes, room=64 * 1024 * 1024) -> bytes:
    dec = _brotli_lib("brotlidec")
    out = ctypes.create_string_buffer(room)
    size = ctypes.c_size_t(room)
    dec.BrotliDecoderDecompress.argtypes = [ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                            ctypes.c_char_p]
    assert dec.BrotliDecoderDecompress(len(data), data, ctypes.byref(size), out) == 1
    return out.raw[:size.value]


def page_text(size: int, seed: str) -> bytes:
    """Lower-case text that compresses like a page and upper-cases visibly."""
    rnd = random.Random(seed)
    words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))))
             for _ in range(500)]
    out = bytearray(b"<html><body>\n")
    while len(out) < size:
        out += " ".join(rnd.choice(words) for _ in range(12)).encode() + b"\n"
    return bytes(out[:size])


def encode(body: bytes, encoding: str) -> bytes:
    if encoding == "gzip":
        return gzip.compress(body, mtime=0)  # the same bytes on every call
    if encoding == "br":
        return brotli_compress(body)
    return body


class Origin(HttpOrigin):
    """Serves /<anything>?size=N&enc=identity|gzip|br&frame=length|chunked[&slow=1]."""

    def __init__(self):
        self.sent_bytes = 0
        super().__init__(self._answer)

    def _answer(self, request):
        q = {k: v[0] for k, v in parse_qs(urlparse(request.path).query).items()}
        size = int(q.get("size", "0"))
        enc = q.get("enc", "identity")
        payload = encode(page_text(size, urlparse(request.path).path), enc)
        request.send_response(200)
        request.send_header("Content-Type", "text/html")
        if enc != "identity":
            request.send_header("Content-Encoding", enc)
        chunked = q.get("frame") == "chunked"
        if chunked:
            request.send_header("Transfer-Encoding", "chunked")
        else:
            request.send_header("Content-Length", str(len(payload)))
        request.end_headers()
        piece = 64 * 1024
        try:
            for i in range(0, len(payload), piece):
                part = payload[i:i + piece]
                request.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                self.sent_bytes += len(part)
                if q.get("slow"):
                    request.wfile.flush()
                    time.sleep(0.05)  # a slow origin, so the client can give up mid-body
            if chunked:
                request.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def url(self, path, size, enc="identity", frame="length", **extra):
        query = f"size={size}&enc={enc}&frame={frame}" + "".join(f"&{k}={v}" for k, v in extra.items())
        return f"http://127.0.0.1:{self.port}/{path}?{query}"

    def expected(self, url):
        q = {k: v[0] for k, v in parse_qs(urlparse(url).query).items()}
        return encode(page_text(int(q["size"]), urlparse(url).path), q["enc"])


def header(head: str, name: str):
    for line in head.splitlines():
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


@pytest.fixture
def icap(install_root):
    return start_test_daemon(install_root)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


@pytest.fixture
def squid(icap):
    s = Squid(icap.port, reqmod=False, respmod=True, preview_size=4096)
    yield s
    s.close()


def work_files(install_root):
    return sorted(os.listdir(install_root.p("var/temp")))


def assert_identical_matrix(squid, origin, rule):
    for size in SIZES:
        for enc in ENCODINGS:
            for frame in FRAMINGS:
                url = origin.url(f"{rule}/{size}-{enc}-{frame}", size, enc, frame)
                status, head, body = squid.fetch(url)
                what = f"{rule} {size} {enc} {frame}"
                assert status == 200, what
                assert hashlib.sha256(body).hexdigest() == hashlib.sha256(origin.expected(url)).hexdigest(), what
                if enc != "identity":
                    assert header(head, "Content-Encoding") == enc, what


def test_unchanged_responses_arrive_byte_identical(install_root, icap, squid, origin):
    assert_identical_matrix(squid, origin, "pass")
    assert icap.poll() is None
    assert work_files(install_root) == []


@pytest.mark.parametrize("enc", ["gzip", "br"])
def test_rewritten_encoded_page_is_encoded_again_with_its_length(install_root, icap, squid, origin, enc):
    for size in (200, 100 * 1024):
        url = origin.url(f"hv-rewrite/page-{enc}", size, enc)
        original = page_text(size, f"/hv-rewrite/page-{enc}")
        status, head, raw = squid.fetch(url)
        assert status == 200
        assert header(head, "Content-Encoding") == enc
        assert int(header(head, "Content-Length")) == len(raw)
        decoded = gzip.decompress(raw) if enc == "gzip" else brotli_decompress(raw)
        assert decoded == original.upper()
        # And as a browser sees it.
        status, head, body = squid.fetch(url, "--compressed")
        assert status == 200 and body == original.upper()
    assert work_files(install_root) == []


def test_blocked_response_shows_the_block_page(icap, squid, origin):
    cases = [("hv-resp-block/page", 5000, "identity", b"response blocked by test rules"),
             ("hv-full-block/small", 300, "identity", b"full body blocked by test rules"),
             ("hv-full-block/gzip", 100 * 1024, "gzip", b"full body blocked by test rules")]
    for path, size, enc, text in cases:
        status, head, body = squid.fetch(origin.url(path, size, enc))
        assert status == 403, path
        assert text in body, path
        assert header(head, "Content-Encoding") is None, path
    # The service keeps serving after the block answers closed their connections.
    status, _, body = squid.fetch(origin.url("after-block", 300))
    assert status == 200 and len(body) == 300


# A scan limit below most of the matrix's bodies, so that both the whole-body
# path and the limited path (stored part sent, the rest relayed) run.
SCAN_LIMIT = 32 * 1024


def test_whole_body_scans_and_the_scan_limit_keep_bodies_intact(install_root, origin):
    icap = start_test_daemon(install_root, "--max-full-scan", str(SCAN_LIMIT))
    squid = Squid(icap.port, reqmod=False, respmod=True, preview_size=4096)
    try:
        assert_identical_matrix(squid, origin, "hv-full")
        # Over the limit nothing is rewritten: the body is relayed as it came.
        for size, enc, frame in ((100 * 1024, "identity", "length"), (5 * 1024 * 1024, "gzip", "chunked"),
                                 (300 * 1024, "br", "length")):
            url = origin.url(f"hv-rewrite/limit-{size}-{enc}", size, enc, frame)
            status, _, body = squid.fetch(url)
            assert status == 200, url
            assert hashlib.sha256(body).digest() == hashlib.sha256(origin.expected(url)).digest(), url
        # Below the limit the rule still applies.
        url = origin.url("hv-rewrite/under-limit", 1000, "gzip")
        status, _, body = squid.fetch(url, "--compressed")
        assert status == 200 and body == page_text(1000, "/hv-rewrite/under-limit").upper()
        assert icap.poll() is None
    finally:
        squid.close()
    assert work_files(install_root) == []


def test_client_aborting_mid_body_leaves_no_work_file(install_root, icap, squid, origin):
    url = origin.url("hv-rewrite/slow", 3 * 1024 * 1024, "gzip", "chunked", slow=1)
    with socket.create_connection(("127.0.0.1", squid.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode())
        before = origin.sent_bytes
        wait_until(lambda: origin.sent_bytes > before + 128 * 1024, what="part of the body to leave the origin")
    # Squid drops the ICAP transaction; the service must not keep a work file.
    wait_until(lambda: work_files(install_root) == [], what="no work file in var/temp")
    assert icap.poll() is None
    status, _, body = squid.fetch(origin.url("after-abort", 1000, "gzip"))
    assert status == 200 and gzip.decompress(body) == page_text(1000, "/after-abort")
    assert work_files(install_root) == []
