"""Real peers started by the end-to-end tests, on loopback only."""
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

from conftest import free_port, port_open, wait_until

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
