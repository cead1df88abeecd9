"""Peers of the end-to-end tests, on loopback only: a private Squid, small
HTTP origins, raw ICAP exchanges, the ICAP test daemon (icap_test_daemon,
the real server with a rule-driven test processor) and request_pipeline_daemon
(the real server with one policy's request pipeline)."""
import hashlib
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request
from pathlib import Path

from conftest import BIN_DIR, SOURCE_DIR, free_port, port_open, require, wait_until

SQUID = shutil.which("squid") or "/usr/sbin/squid"


def readme_delay_pool_lines():
    """The delay-pool lines of the README's squid.conf block, word for word:
    Squid runs in the tests as users are told to run it on Debian 12."""
    lines = [line.strip() for line in (SOURCE_DIR / "README.md").read_text().splitlines()
             if line.startswith("    delay_")]
    assert len(lines) == 4 and lines[0] == "delay_pools 1", lines
    return lines


DELAY_POOL_LINES = readme_delay_pool_lines()


class Squid:
    """A private Squid instance (own configuration, logs and port) whose ICAP
    services point at `icap_port` on 127.0.0.1."""

    def __init__(self, icap_port, reqmod=True, respmod=False, preview_size=1024, extra_lines=(),
                 binary=None, port_options="", clients="127.0.0.1/32", access_lines=()):
        """`binary` runs another Squid build; `port_options` follow the
        http_port line; `clients` is the network Squid serves; `access_lines`
        come before its http_access rules (authentication, for example)."""
        self.dir = Path(tempfile.mkdtemp(prefix="hv-squid-"))
        os.chmod(self.dir, 0o777)  # Squid drops to its own account
        self.port = free_port()
        lines = [
            f"http_port 127.0.0.1:{self.port} {port_options}".rstrip(),
            f"pid_filename {self.dir}/squid.pid",
            f"cache_log {self.dir}/cache.log",
            f"access_log {self.dir}/access.log",
            f"coredump_dir {self.dir}",
            "cache deny all",
            "cache_mem 8 MB",
            "shutdown_lifetime 0 seconds",
            "netdb_filename none",
            "max_filedescriptors 1024",
            "dns_nameservers 127.0.0.1",
            f"acl localnet src {clients}",
            *access_lines,
            "http_access allow localnet",
            "http_access deny all",
            "icap_enable on",
            "icap_send_client_ip on",
            "icap_preview_enable on",
            f"icap_preview_size {preview_size}",
            "icap_persistent_connections on",
        ]
        if reqmod:
            lines += [f"icap_service svc_req reqmod_precache icap://127.0.0.1:{icap_port}/reqmod bypass=0",
                      "adaptation_access svc_req allow all"]
        if respmod:
            lines += [f"icap_service svc_resp respmod_precache icap://127.0.0.1:{icap_port}/respmod bypass=0",
                      "adaptation_access svc_resp allow all"]
        lines += DELAY_POOL_LINES
        lines += list(extra_lines)
        conf = self.dir / "squid.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen([str(binary or SQUID), "-N", "-f", str(conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, what="squid's port")
            assert self.proc.poll() is None, self.diagnostics()
        except BaseException:
            self.close()
            raise

    def diagnostics(self):
        log = self.dir / "cache.log"
        return log.read_text(errors="replace")[-3000:] if log.exists() else "(no cache.log)"

    def curl(self, url, *args):
        """curl through Squid; stdout is the body, a line feed, then the status code."""
        return subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://127.0.0.1:{self.port}",
                               "-o", "-", "-w", "\n%{http_code}", *args, url],
                              capture_output=True, timeout=60)

    def fetch(self, url, *args):
        """Returns (status, headers text, body bytes) as curl received them."""
        with tempfile.TemporaryDirectory() as tmp:
            head, body = Path(tmp) / "head", Path(tmp) / "body"
            r = subprocess.run(["curl", "-sS", "--noproxy", "", "-x", f"http://127.0.0.1:{self.port}",
                                "-D", str(head), "-o", str(body), "-w", "%{http_code}", *args, url],
                               capture_output=True, timeout=120)
            assert r.returncode == 0, r.stderr.decode(errors="replace")
            return int(r.stdout or 0), head.read_text(errors="replace"), body.read_bytes()

    def get(self, url, headers=None, timeout=20):
        """Fetches `url` through Squid with urllib; returns (status, body)."""
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{self.port}"}))
        request = urllib.request.Request(url, headers=headers or {})
        try:
            with opener.open(request, timeout=timeout) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class HttpOrigin:
    """An HTTP/1.1 origin on a free loopback port, serving from a thread.
    `answer(request)` handles every request of the given `methods`; `request`
    is the BaseHTTPRequestHandler (command, path, headers, rfile, wfile).
    With `tls` (certificate, key) it speaks HTTPS."""

    def __init__(self, answer, methods=("GET",), tls=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

        for method in methods:
            setattr(Handler, "do_" + method, lambda request: answer(request))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(tls[0]), str(tls[1]))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def send_page(request, body, content_type="text/plain"):
    """A 200 answer with Content-Type and Content-Length; no body for HEAD. A
    client that stops reading (Squid blocking a download) ends it quietly."""
    request.send_response(200)
    request.send_header("Content-Type", content_type)
    request.send_header("Content-Length", str(len(body)))
    request.end_headers()
    if request.command != "HEAD":
        try:
            request.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Origin(HttpOrigin):
    """A tiny HTTP origin that remembers what arrived. GET and HEAD get `page`;
    POST gets the SHA-256 (hex) of the body it sent."""

    def __init__(self, page=b"hello from origin\n"):
        self.received = []
        super().__init__(lambda request: self._answer(request, page), methods=("GET", "HEAD", "POST"))

    def _answer(self, request, page):
        length = int(request.headers.get("Content-Length") or 0)
        data = request.rfile.read(length) if length else b""
        self.received.append({"method": request.command, "path": request.path,
                              "headers": dict(request.headers), "body": data})
        send_page(request, page if request.command != "POST" else hashlib.sha256(data).hexdigest().encode())


AD_PAGE = (b"<html><head><title>Ad page</title></head><body><p>Story text.</p>"
           b"<div class=\"sample-ad\">Buy now</div></body></html>")


class SitesOrigin(HttpOrigin):
    """Answers every host name: an HTML page with an ad element at /ad-page,
    a short text elsewhere. Remembers the request headers it received."""

    def __init__(self):
        self.received = []
        super().__init__(self._answer)

    def _answer(self, request):
        self.received.append({"path": request.path, "headers": dict(request.headers)})
        if request.path.startswith("/ad-page"):
            send_page(request, AD_PAGE, "text/html")
        else:
            send_page(request, b"hello from " + request.headers.get("Host", "").encode() + b"\n")


def split(result):
    """(body, status) of a `Squid.curl` result."""
    body, _, code = result.stdout.rpartition(b"\n")
    return body, int(code or 0)


def raw_exchange(port, payload, shutdown=False):
    """Sends `payload` on a fresh connection (then, with `shutdown`, ends the
    sending side) and returns every byte the peer sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            s.sendall(payload)
        except OSError:
            pass
        if shutdown:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


TEST_DAEMON = "icap_test_daemon"


def start_test_daemon(install_root, *args):
    """icap_test_daemon on a free port in the test's private install root; its
    output goes to var/log/daemon-<port>.out. Returns the process, with `port`
    and `alive()`; the install root ends it with the test."""
    require((BIN_DIR / TEST_DAEMON).exists(), str(BIN_DIR / TEST_DAEMON))
    port = free_port()
    log_path = install_root.p(f"var/log/daemon-{port}.out")
    with log_path.open("wb") as log:
        proc = install_root.start([TEST_DAEMON, "--port", str(port), *args], stdout=log,
                                  stderr=subprocess.STDOUT)
    wait_until(lambda: port_open(port) or proc.poll() is not None, what="icap port")
    assert proc.poll() is None, log_path.read_text(errors="replace")
    proc.port = port
    proc.alive = lambda: proc.poll() is None
    return proc


PIPELINE_DAEMON = BIN_DIR / "request_pipeline_daemon"


class PipelineDaemon:
    """request_pipeline_daemon on a free port: the real ICAP server with one
    policy's request pipeline (hvicapd's checks, then the stand-in check that
    blocks stand-in.example). `args` set the policy; its block page and the
    log of the requests it saw (`lines()`) live in `folder`."""

    def __init__(self, folder, *args):
        self.log = folder / "requests.log"
        self.log.touch()
        self.proc = subprocess.Popen([str(PIPELINE_DAEMON), "--log", str(self.log), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("listening "), line + self.proc.stderr.read()
        self.port = int(line.split()[1])

    def lines(self):
        return self.log.read_text().splitlines()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


MARIADBD = "/usr/sbin/mariadbd"
MARIADB_INSTALL_DB = "/usr/bin/mariadb-install-db"
MARIADB_CLIENT = shutil.which("mariadb") or "/usr/bin/mariadb"


class MariaDb:
    """A private MariaDB server on a loopback port with the user "hv"; each
    caller gets a database of its own from `database()`."""

    password = "s3cret:@pw"

    def __init__(self):
        require(all(os.access(p, os.X_OK) for p in (MARIADBD, MARIADB_INSTALL_DB, MARIADB_CLIENT)),
                "MariaDB (Debian packages mariadb-server, mariadb-client)")
        self.dir = Path(tempfile.mkdtemp(prefix="hv-mariadb-"))
        self.port = free_port()
        self.proc = None
        self.count = 0
        try:
            installed = subprocess.run([MARIADB_INSTALL_DB, "--no-defaults", f"--datadir={self.dir}/data",
                                        f"--tmpdir={self.dir}", "--user=root",
                                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                                       capture_output=True, text=True, timeout=120)
            assert installed.returncode == 0, installed.stdout + installed.stderr
            self.log = open(self.dir / "server.log", "wb")
            self.proc = subprocess.Popen(
                [MARIADBD, "--no-defaults", f"--datadir={self.dir}/data", f"--socket={self.dir}/socket",
                 f"--pid-file={self.dir}/server.pid", f"--tmpdir={self.dir}", f"--port={self.port}",
                 "--bind-address=127.0.0.1", "--skip-name-resolve", "--user=root", "--skip-log-bin",
                 "--innodb-flush-log-at-trx-commit=2"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
            wait_until(lambda: self.proc.poll() is not None or self.admin("SELECT 1", check=False),
                       timeout=60, what="mariadbd")
            assert self.proc.poll() is None, (self.dir / "server.log").read_text(errors="replace")[-2000:]
            self.admin(f"CREATE USER 'hv'@'127.0.0.1' IDENTIFIED BY '{self.password}'")
        except BaseException:
            self.close()
            raise

    def admin(self, sql, check=True):
        result = subprocess.run([MARIADB_CLIENT, "--no-defaults", f"--socket={self.dir}/socket", "-uroot",
                                 "-e", sql], capture_output=True, text=True, timeout=30)
        if check:
            assert result.returncode == 0, result.stderr
        return result.returncode == 0

    def query(self, database, sql):
        """The rows of `sql` in `database`, each a tuple of texts."""
        result = subprocess.run([MARIADB_CLIENT, "--no-defaults", f"--socket={self.dir}/socket", "-uroot", "-N", "-B",
                                 database, "-e", sql], capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        return [tuple(line.split("\t")) for line in result.stdout.splitlines()]

    def database(self):
        """A new empty database for the user "hv"; returns its name."""
        self.count += 1
        name = f"monitor{self.count}"
        self.admin(f"CREATE DATABASE {name}; GRANT ALL ON {name}.* TO 'hv'@'127.0.0.1'")
        return name

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
