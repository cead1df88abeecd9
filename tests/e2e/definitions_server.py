"""A stand-in for the product's definitions server, on loopback over HTTPS
with a test CA made by openssl: the version record, each set's index
(current.xml) and archive, and the telemetry uploads. Every request must
carry "Authorization: Token <token>" (401 otherwise) unless its path is
marked public; every request is recorded."""
import email.parser
import hashlib
import io
import json
import subprocess
import threading
import zipfile
from pathlib import Path

from peers import HttpOrigin

SETS = ("adblock", "privacy", "categories", "iwf", "youtube", "ctiru")


class LoopbackCA:
    """A CA and a server certificate for 127.0.0.1 and localhost, in `folder`."""

    def __init__(self, folder: Path):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.ca_key, self.ca_cert = folder / "ca.key", folder / "ca.pem"
        self.key, self.cert = folder / "server.key", folder / "server.pem"

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Halvetra test CA",
                "-keyout", self.ca_key, "-out", self.ca_cert)
        csr = folder / "server.csr"
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", self.key, "-out", csr)
        ext = folder / "server.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial",
                "-days", "2", "-extfile", ext, "-out", self.cert)

    @property
    def bundle(self):
        """The file that stands in for the system's trusted roots."""
        return self.ca_cert


def index_xml(files, creation_date, checksums=None):
    """current.xml for {name: bytes}; `checksums` overrides single entries."""
    checksums = checksums or {}
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<Vorquell>", '  <Updates Version="7">',
             f"    <Globals><CreationDate>{creation_date}</CreationDate></Globals>", "    <Definitions>"]
    for name, data in files.items():
        digest = checksums.get(name, hashlib.md5(data).hexdigest().upper())
        lines.append(f"      <Definition><Name>{name}</Name><Checksum>{digest}</Checksum></Definition>")
    lines += ["    </Definitions>", "  </Updates>", "</Vorquell>", ""]
    return "\n".join(lines).encode()


def zip_bytes(entries):
    """A zip of (ZipInfo or name, bytes) pairs, in order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for info, data in entries:
            if isinstance(info, str):
                info = zipfile.ZipInfo(info)
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return out.getvalue()


class DefinitionsServer(HttpOrigin):
    def __init__(self, ca: LoopbackCA, token="test-token", current="7.1.0.3141"):
        self.token = token
        self.version = {"id": "ubuntu18", "current": current, "whats_new_txt": "fixes"}
        self.sets = {}          # set name -> (index bytes, zip bytes)
        self.answers = {}       # path -> (status, body, headers), taken before the sets
        self.public = set()     # paths served without the credential check
        self.requests = []      # {"method", "path", "headers"}
        self.uploads = []       # {"name", "filename", "content_type", "data"}
        super().__init__(self._answer, methods=("GET", "POST"), tls=(ca.cert, ca.key))
        self.host = f"127.0.0.1:{self.port}"

    @staticmethod
    def _send(request, status, body=b"", headers=()):
        request.send_response(status)
        for name, value in headers:
            request.send_header(name, value)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)

    def _answer(self, request):
        length = int(request.headers.get("Content-Length") or 0) if request.command == "POST" else 0
        body = request.rfile.read(length) if length else b""
        self.requests.append({"method": request.command, "path": request.path,
                              "headers": {k.lower(): v for k, v in request.headers.items()}})
        if request.path not in self.public and request.headers.get("Authorization") != f"Token {self.token}":
            return self._send(request, 401, b"no or wrong credential\n")
        if request.path in self.answers:
            status, answer, headers = self.answers[request.path]
            return self._send(request, status, answer, headers)
        parts = request.path.strip("/").split("/")
        if request.command == "GET" and parts[:2] == ["halvetra", "version"] and len(parts) == 3:
            return self._send(request, 200, json.dumps(self.version).encode())
        if request.command == "GET" and len(parts) == 5 and parts[:2] == ["halvetra", "7"] \
                and parts[3] == "current" and parts[2] in self.sets:
            index, archive = self.sets[parts[2]]
            if parts[4] == "xml":
                return self._send(request, 200, index, [("Content-Type", "application/xml")])
            if parts[4] == "zip":
                return self._send(request, 200, archive, [("Content-Type", "application/zip")])
        if request.command == "POST" and parts[:3] == ["halvetra", "telemetry", "v1"] and len(parts) == 4:
            message = email.parser.BytesParser().parsebytes(
                b"Content-Type: " + request.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
            for part in message.get_payload():
                self.uploads.append({"name": parts[3], "field": part.get_param("name", header="content-disposition"),
                                     "filename": part.get_filename(),
                                     "content_type": part.get_content_type(),
                                     "data": part.get_payload(decode=True)})
            return self._send(request, 200, b"ok")
        return self._send(request, 404, b"not found: " + request.path.encode())

    def publish(self, name, files, creation_date, checksums=None, archive=None, index=None):
        """Serves set `name`: its index lists `files` ({name: bytes}); the
        archive holds them unless `archive` (zip bytes) or `index` replaces it."""
        self.sets[name] = (index if index is not None else index_xml(files, creation_date, checksums),
                           archive if archive is not None else zip_bytes(list(files.items())))

    def set_requests(self, name):
        return [r for r in self.requests if f"/halvetra/7/{name}/" in r["path"]]


def main():
    """Serves the sets of a spool folder until stopped (scripts/demo):
    definitions_server.py <folder for the CA> <spool folder> <token>
    Prints the host:port to use, then "ready"."""
    import sys
    import time
    ca_folder, spool, token = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    server = DefinitionsServer(LoopbackCA(ca_folder), token=token)
    for name in SETS:
        folder = spool / name
        files = {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}
        server.publish(name, files, int(time.time()))
    print(server.host, flush=True)
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
