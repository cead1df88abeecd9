"""Stand-ins for the outside Google APIs, on loopback only: HTTPS with a test
CA made by openssl for the test, the YouTube Data API v3 `videos` call and the
Safe Browsing v4 list-update and full-hash calls. Daemons trust the CA through
a private mount that puts it in place of the system's CA bundle."""
import base64
import hashlib
import json
import signal
import shutil
import subprocess
import tempfile
import threading
import urllib.parse
from pathlib import Path

from conftest import BIN_DIR, port_open, wait_for_handlers, wait_until
from peers import HttpOrigin

SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_test_ca(folder: Path):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns
    (ca.pem, server.pem, server.key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Halvetra test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext")
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


def trusting(ca_pem, program, *args):
    """argv for InstallRoot.start: `program` from the build, with the test CA
    mounted over the system bundle inside the test's private namespace."""
    script = f'mount --bind "{ca_pem}" {SYSTEM_CA_BUNDLE} && exec "$0" "$@"'
    return ["/bin/sh", "-c", script, str(BIN_DIR / program), *args]


def start_lookup_daemon(root, ca_pem, program, port):
    """Starts hvytgd or hvgsbd (foreground) trusting the test CA; waits for its
    port. Its standard output and error go to one file, read by `proc.log()`."""
    log = root.p(f"var/log/{program}-{len(root.processes)}.out")
    with log.open("wb") as out:
        proc = root.start(trusting(ca_pem, program), stdout=out, stderr=out)
    proc.log = lambda: log.read_text(errors="replace")
    wait_until(lambda: port_open(port) or proc.poll() is not None, what=f"{program}'s port")
    assert proc.poll() is None, proc.log()
    wait_for_handlers(proc.pid)
    return proc


def stop_lookup_daemon(proc, title):
    """SIGTERM; the daemon ends with status 0 and its end line."""
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0, proc.log()
    assert f"{title} is stopped" in proc.log()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class SafeBrowsingLists:
    """The service's threat lists: each list's versions (sorted hash
    prefixes) and the full hashes behind them. A client at a known version gets
    a partial update (removals as indices into its sorted list, then
    additions); any other client a full update."""

    def __init__(self):
        self.versions = {}       # threat type -> list of sorted prefix lists
        self.full_hashes = {}    # full hash -> threat type
        self.minimum_wait = "0.2s"
        self.bad_checksum_once = False
        self.update_requests = []
        self.update_answers = []
        self.find_requests = []
        self.lock = threading.Lock()

    def publish(self, threat_type, prefixes):
        with self.lock:
            self.versions.setdefault(threat_type, []).append(sorted(set(prefixes)))

    def list_url(self, threat_type, expression):
        """Puts the expression's full hash on the list (its 4-byte prefix in
        the prefix list) and publishes a new version."""
        full = hashlib.sha256(expression.encode()).digest()
        with self.lock:
            self.full_hashes[full] = threat_type
            current = list(self.versions.get(threat_type, [[]])[-1])
        self.publish(threat_type, current + [full[:4]])
        return full

    def unlist_url(self, threat_type, expression):
        full = hashlib.sha256(expression.encode()).digest()
        with self.lock:
            self.full_hashes.pop(full, None)
            current = [p for p in self.versions[threat_type][-1] if p != full[:4]]
        self.publish(threat_type, current)

    def update(self, request):
        with self.lock:
            self.update_requests.append(request)
            answers = []
            for wanted in request.get("listUpdateRequests", []):
                kind = wanted["threatType"]
                versions = self.versions.get(kind, [[]])
                newest = len(versions) - 1
                current = versions[newest]
                state = base64.b64decode(wanted.get("state", "") or "").decode() or None
                answer = {"threatType": kind, "platformType": wanted["platformType"],
                          "threatEntryType": wanted["threatEntryType"],
                          "newClientState": b64(str(newest).encode())}
                if state is not None and state.isdigit() and int(state) < len(versions):
                    old = versions[int(state)]
                    removed = [i for i, p in enumerate(old) if p not in set(current)]
                    added = sorted(set(current) - set(old))
                    answer["responseType"] = "PARTIAL_UPDATE"
                    if removed:
                        answer["removals"] = [{"compressionType": "RAW", "rawIndices": {"indices": removed}}]
                else:
                    added = current
                    answer["responseType"] = "FULL_UPDATE"
                if added:
                    answer["additions"] = [{"compressionType": "RAW",
                                            "rawHashes": {"prefixSize": 4, "rawHashes": b64(b"".join(added))}}]
                checksum = hashlib.sha256(b"".join(current)).digest()
                if self.bad_checksum_once:
                    self.bad_checksum_once = False
                    checksum = hashlib.sha256(b"not the list").digest()
                answer["checksum"] = {"sha256": b64(checksum)}
                answers.append(answer)
            self.update_answers.extend(answers)
            return {"listUpdateResponses": answers, "minimumWaitDuration": self.minimum_wait}

    def find(self, request):
        with self.lock:
            self.find_requests.append(request)
            prefixes = [base64.b64decode(e["hash"]) for e in request["threatInfo"]["threatEntries"]]
            matches = []
            for full, kind in self.full_hashes.items():
                if any(full.startswith(p) for p in prefixes):
                    matches.append({"threatType": kind, "platformType": "ANY_PLATFORM", "threatEntryType": "URL",
                                    "threat": {"hash": b64(full)}, "cacheDuration": "300s"})
            answer = {"negativeCacheDuration": "300s"}
            if matches:
                answer["matches"] = matches
            return answer


class FakeGoogle(HttpOrigin):
    """The fake service on https://127.0.0.1:<port>. `videos` maps video ids
    to the Video resources the YouTube API returns; `api_key` is the key both
    APIs accept, in the X-Goog-Api-Key header only."""

    def __init__(self, folder: Path, api_key="test-api-key"):
        self.ca, cert, key = make_test_ca(folder)
        self.api_key = api_key
        self.videos = {}
        self.video_requests = []
        self.safe_browsing = SafeBrowsingLists()
        self.folder = folder
        super().__init__(self._answer, methods=("GET", "POST"), tls=(cert, key))
        self.url = f"https://127.0.0.1:{self.port}"

    @staticmethod
    def _send(request, status, document):
        body = json.dumps(document).encode()
        request.send_response(status)
        request.send_header("Content-Type", "application/json; charset=UTF-8")
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)

    def _authorised(self, request, query):
        if request.headers.get("X-Goog-Api-Key") != self.api_key or "key" in query:
            self._send(request, 403, {"error": {"code": 403, "message": "API key not valid. Please pass a "
                                                "valid API key.", "errors": [{"reason": "badRequest"}]}})
            return False
        return True

    def _answer(self, request):
        url = urllib.parse.urlsplit(request.path)
        if request.command == "POST":
            body = json.loads(request.rfile.read(int(request.headers.get("Content-Length") or 0)) or b"{}")
            if not self._authorised(request, urllib.parse.parse_qs(url.query)):
                return
            if url.path == "/v4/threatListUpdates:fetch":
                return self._send(request, 200, self.safe_browsing.update(body))
            if url.path == "/v4/fullHashes:find":
                return self._send(request, 200, self.safe_browsing.find(body))
            return self._send(request, 404, {"error": {"code": 404, "message": "Not Found"}})
        query = urllib.parse.parse_qs(url.query)
        self.video_requests.append({"path": url.path, "query": query, "headers": dict(request.headers)})
        if url.path != "/youtube/v3/videos":
            return self._send(request, 404, {"error": {"code": 404, "message": "Not Found"}})
        if not self._authorised(request, query):
            return
        items = [self.videos[i] for i in query.get("id", [""])[0].split(",") if i in self.videos]
        self._send(request, 200, {"kind": "youtube#videoListResponse", "etag": "list", "items": items,
                                  "pageInfo": {"totalResults": len(items), "resultsPerPage": len(items)}})

    def add_video(self, video_id, channel_id, category_id, title="A video"):
        self.videos[video_id] = {
            "kind": "youtube#video", "etag": f"etag-{video_id}", "id": video_id,
            "snippet": {"publishedAt": "2020-01-02T03:04:05Z", "channelId": channel_id, "title": title,
                        "description": "", "channelTitle": "A channel", "categoryId": str(category_id),
                        "liveBroadcastContent": "none", "localized": {"title": title, "description": ""}}}

    def close(self):
        if self.server:
            super().close()
            self.server = None

    def remove(self):
        self.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def new_fake_google():
    return FakeGoogle(Path(tempfile.mkdtemp(prefix="hv-google-")))
