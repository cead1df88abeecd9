"""CONNECT and SSL bump through a real Squid built with SSL bump.

Debian's squid-openssl conflicts with the squid package the other tests use,
so scripts/squid-openssl (run by scripts/bootstrap) unpacks it into a private
folder and these tests run that binary with their own configuration. The ICAP
side is request_pipeline_daemon: the real ICAP server with one policy's
request pipeline. Squid bumps a CONNECT whose adapted request says
"X-SSL-Bump: force", splices one that says "skip", and bumps the rest; host
names resolve to loopback through Squid's own hosts file, and each origin
has a certificate from a throw-away CA made here."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import require, wait_until
from peers import PIPELINE_DAEMON, HttpOrigin, PipelineDaemon, Squid, send_page

SQUID_SSL_DIR = Path(os.environ.get("HV_SQUID_OPENSSL_DIR", "/var/cache/halvetra-tests/squid-openssl"))
SQUID_SSL = SQUID_SSL_DIR / "usr" / "sbin" / "squid"
CERTGEN = SQUID_SSL_DIR / "usr" / "lib" / "squid" / "security_file_certgen"
HOSTS = ("bump.test", "skip.test", "blocked.test")



def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(folder, name):
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", str(key), "-out", str(cert),
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_leaf(folder, ca, host):
    key, csr, cert, ext = (folder / f"{host}.{e}" for e in ("key", "csr", "pem", "ext"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}", "-keyout", str(key), "-out", str(csr))
    ext.write_text(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]), "-CAcreateserial",
            "-days", "2", "-extfile", str(ext), "-out", str(cert))
    return cert, key


class TlsOrigin(HttpOrigin):
    """An HTTPS origin for one host name that remembers the paths asked."""

    def __init__(self, host, cert, key):
        self.paths = []
        self.host = host
        super().__init__(self._answer, tls=(cert, key))

    def _answer(self, request):
        self.paths.append(request.path)
        send_page(request, f"hello from {self.host}\n".encode())


def read_head(sock):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            break
        head += byte
    return head.decode(errors="replace")


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    return data


def fetch_through_tunnel(proxy_port, host, port, trust, connect_headers=()):
    """CONNECT through Squid, then TLS and one GET inside the tunnel.
    Returns (CONNECT status, issuer of the certificate seen, reply bytes)."""
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    try:
        extra = "".join(f"{name}: {value}\r\n" for name, value in connect_headers)
        sock.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode())
        head = read_head(sock)
        status = int(head.split()[1])
        if status != 200:
            return status, None, head.encode()
        context = ssl.create_default_context(cafile=str(trust))
        # The chain must verify against one of the two CAs; which one signed
        # it tells a bumped tunnel from a spliced one.
        context.check_hostname = False
        tls = context.wrap_socket(sock, server_hostname=host)
        issuer = dict(pair[0] for pair in tls.getpeercert()["issuer"])["commonName"]
        tls.sendall(f"GET /page HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        return status, issuer, read_all(tls)
    finally:
        sock.close()


@pytest.fixture(scope="module")
def bump_setup():
    require(Path(SQUID_SSL).exists(), "Squid with SSL bump (scripts/squid-openssl unpacks it)")
    require(Path(CERTGEN).exists(), "Squid's certificate generator")
    require(PIPELINE_DAEMON.exists(), "request_pipeline_daemon (build the dev preset)")
    require(Path(shutil.which("openssl") or "/usr/bin/openssl").exists(), "openssl")
    folder = Path(tempfile.mkdtemp(prefix="hv-sslbump-"))
    os.chmod(folder, 0o755)
    origins, daemon, squid = [], None, None
    try:
        origin_ca = make_ca(folder, "origin-ca")
        bump_ca = make_ca(folder, "bump-ca")
        trust = folder / "trust.pem"
        trust.write_text(origin_ca[0].read_text() + bump_ca[0].read_text())
        for host in HOSTS:
            origins.append(TlsOrigin(host, *make_leaf(folder, origin_ca, host)))
        ports = {host: o.port for host, o in zip(HOSTS, origins)}
        (folder / "hosts").write_text("127.0.0.1 " + " ".join(HOSTS) + "\n")
        # Squid's helpers run as its own account and keep their state here.
        ssl_db = folder / "ssl_db"
        subprocess.run([str(CERTGEN), "-c", "-s", str(ssl_db), "-M", "4MB"], check=True, capture_output=True)
        for path in [ssl_db, *ssl_db.rglob("*")]:
            shutil.chown(path, "proxy", "proxy")
        for path in folder.iterdir():
            if path.is_file():
                os.chmod(path, 0o644)

        daemon = PipelineDaemon(folder, "--bump-mode", "1", "--tunnel-block", "1", "--sslbump", "1",
                                "--category", "bump.test=news_media",
                                "--category", "skip.test=banking_insurance_finance",
                                "--category", "blocked.test=gambling",
                                "--block", "gambling", "--non-bumped", "banking_insurance_finance")
        squid = Squid(daemon.port, binary=SQUID_SSL,
                      port_options=f"ssl-bump tls-cert={bump_ca[0]} tls-key={bump_ca[1]} "
                                   "generate-host-certificates=on dynamic_cert_mem_cache_size=4MB",
                      extra_lines=[
                          f"hosts_file {folder}/hosts",
                          f"sslcrtd_program {CERTGEN} -s {ssl_db} -M 4MB",
                          "sslcrtd_children 2 startup=1 idle=1",
                          f"tls_outgoing_options cafile={origin_ca[0]}",
                          "acl bump_force req_header X-SSL-Bump -i ^force$",
                          "acl bump_skip req_header X-SSL-Bump -i ^skip$",
                          "ssl_bump bump bump_force",
                          "ssl_bump splice bump_skip",
                          "ssl_bump bump all",
                      ])
        yield {"squid": squid, "daemon": daemon, "ports": ports, "trust": trust,
               "origins": dict(zip(HOSTS, origins))}
    finally:
        if squid:
            squid.close()
        if daemon:
            daemon.close()
        for o in origins:
            o.close()
        shutil.rmtree(folder, ignore_errors=True)


def pipeline_lines(setup, host):
    return [line for line in setup["daemon"].lines() if host in line]


def test_a_bumped_site_passes_through_reqmod_as_a_plain_request(bump_setup):
    s = bump_setup
    port = s["ports"]["bump.test"]
    status, issuer, reply = fetch_through_tunnel(s["squid"].port, "bump.test", port, s["trust"])
    assert status == 200, s["squid"].diagnostics()
    assert issuer == "bump-ca", "Squid decrypted the tunnel with its own certificate"
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"hello from bump.test\n"), reply
    assert s["origins"]["bump.test"].paths == ["/page"]
    lines = pipeline_lines(s, "bump.test")
    assert lines[0] == f"CONNECT bump.test:{port} X-SSL-Bump= verdict=0", lines
    assert f"GET https://bump.test:{port}/page X-SSL-Bump= verdict=0" in lines, lines


def test_a_skipped_site_stays_a_tunnel(bump_setup):
    s = bump_setup
    port = s["ports"]["skip.test"]
    status, issuer, reply = fetch_through_tunnel(s["squid"].port, "skip.test", port, s["trust"])
    assert status == 200, s["squid"].diagnostics()
    assert issuer == "origin-ca", "the client saw the origin's own certificate"
    assert reply.endswith(b"hello from skip.test\n"), reply
    # Only the CONNECT was adapted; the page inside the tunnel never reached REQMOD.
    assert pipeline_lines(s, "skip.test") == [f"CONNECT skip.test:{port} X-SSL-Bump=skip verdict=2"]


def test_a_blocked_tunnel_is_forced_open_to_show_the_block_page(bump_setup):
    s = bump_setup
    port = s["ports"]["blocked.test"]
    status, issuer, reply = fetch_through_tunnel(s["squid"].port, "blocked.test", port, s["trust"])
    assert status == 200, s["squid"].diagnostics()
    assert issuer == "bump-ca"
    assert reply.startswith(b"HTTP/1.1 403"), reply[:200]
    assert b"blocked by the request pipeline: categories https://blocked.test" in reply
    assert s["origins"]["blocked.test"].paths == []
    lines = pipeline_lines(s, "blocked.test")
    assert lines[0] == f"CONNECT blocked.test:{port} X-SSL-Bump=force verdict=2", lines
    assert f"GET https://blocked.test:{port}/page X-SSL-Bump= verdict=1" in lines, lines


def test_a_client_cannot_ask_for_its_own_skip(bump_setup):
    s = bump_setup
    port = s["ports"]["bump.test"]
    before = len(s["origins"]["bump.test"].paths)
    status, issuer, reply = fetch_through_tunnel(
        s["squid"].port, "bump.test", port, s["trust"],
        connect_headers=[("X-SSL-Bump", "skip"), ("X-SSL-Bump-Reason", "nobump_category")])
    assert status == 200, s["squid"].diagnostics()
    assert issuer == "bump-ca", "the client's own skip was removed, so the tunnel was bumped"
    assert reply.endswith(b"hello from bump.test\n")
    assert len(s["origins"]["bump.test"].paths) == before + 1
    connects = [line for line in pipeline_lines(s, "bump.test") if line.startswith("CONNECT")]
    assert connects[-1] == f"CONNECT bump.test:{port} X-SSL-Bump= verdict=2", connects
