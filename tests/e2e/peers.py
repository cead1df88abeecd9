"""Peers of the end-to-end tests, on loopback only: a private Squid, a small
HTTP origin, raw ICAP exchanges, and the ICAP test daemon (icap_test_daemon,
the real server with a rule-driven test processor)."""
import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request
from pathlib import Path

from conftest import BIN_DIR, free_port, port_open, require, wait_until

SQUID = shutil.which("squid") or "/usr/sbin/squid"


class Squid:
    """A private Squid instance (own configuration, logs and port) whose ICAP
    services point at `icap_port` on 127.0.0.1."""

    def __init__(self, icap_port, reqmod=True, respmod=False, preview_size=1024, extra_lines=(),
                 binary=None, port_options="", clients="127.0.0.1/32"):
        """`binary` runs another Squid build; `port_options` follow the
        http_port line; `clients` is the network Squid serves."""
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


class Origin:
    """A tiny HTTP origin that remembers what arrived. GET and HEAD get `page`;
    POST gets the SHA-256 (hex) of the body it sent."""

    def __init__(self, page=b"hello from origin\n"):
        self.received = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, body=b""):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                origin.received.append({"method": self.command, "path": self.path,
                                        "headers": dict(self.headers), "body": data})
                payload = body or hashlib.sha256(data).hexdigest().encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            def do_GET(self):
                self._answer(page)

            def do_HEAD(self):
                self._answer(page)

            def do_POST(self):
                self._answer()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
