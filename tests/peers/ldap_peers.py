"""Directory servers for the LDAP tests and benchmarks, each in its own
temporary folder and reachable on loopback only.

- Slapd: OpenLDAP's server with a small schema that adds sAMAccountName and
  userPrincipalName, the memberof overlay (direct groups only), a plain and an
  LDAPS listener, and certificates from a throw-away CA (plus a second,
  unrelated CA for the wrong-CA case).
- SambaDC: an Active Directory domain controller provisioned offline with
  samba-tool. Its LDAP ports are fixed, so it runs in a private network
  namespace of its own; commands reach it through `in_namespace`.

Both are started and polled with a bound, never slept through; close() ends
the process they started and removes the folder.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SLAPD = shutil.which("slapd") or "/usr/sbin/slapd"
LDAPADD = shutil.which("ldapadd") or "/usr/bin/ldapadd"
SAMBA = shutil.which("samba") or "/usr/sbin/samba"
SAMBA_TOOL = shutil.which("samba-tool") or "/usr/bin/samba-tool"
SCHEMA_DIR = Path("/etc/ldap/schema")
MODULE_DIR = Path("/usr/lib/ldap")


def slapd_available():
    return os.path.exists(SLAPD) and os.path.exists(LDAPADD) and (MODULE_DIR / "memberof.la").exists()


def samba_available():
    return os.path.exists(SAMBA) and os.path.exists(SAMBA_TOOL) and shutil.which("nsenter") is not None


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=30.0, proc=None, diagnostics=lambda: ""):
    deadline = time.monotonic() + timeout
    while not predicate():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: process ended with {proc.returncode}\n{diagnostics()}")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}\n{diagnostics()}")
        time.sleep(0.05)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def stop(proc, timeout=20):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_ca(folder: Path, name: str):
    """A throw-away CA: returns (certificate path, key path)."""
    key, cert = folder / f"{name}.key", folder / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def make_server_cert(folder: Path, ca_cert: Path, ca_key: Path):
    """A server certificate for 127.0.0.1 signed by the given CA."""
    key, csr, cert, ext = (folder / n for n in ("server.key", "server.csr", "server.pem", "server.ext"))
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(csr)], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                    "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


# The two attributes of the directory's user objects that the filter searches
# on, under their directory's own object identifiers, and an auxiliary class
# (in OpenLDAP's experimental arc) that carries them.
AD_SCHEMA = """\
attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName'
    EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
    SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.2.840.113556.1.4.656 NAME 'userPrincipalName'
    EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
    SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.11.22.1 NAME 'hvDirectoryAccount' SUP top AUXILIARY
    MAY ( sAMAccountName $ userPrincipalName ) )
"""


class Slapd:
    """slapd with base dc=corp,dc=test. `users` maps a sAMAccountName to the
    names of the groups (under ou=groups) it is a direct member of; every user
    gets userPrincipalName <name>@corp.test. The bind account is `bind_dn`
    with `bind_password`."""

    BASE = "dc=corp,dc=test"
    ROOT_DN = "cn=admin,dc=corp,dc=test"
    ROOT_PASSWORD = "root-secret-for-tests"
    bind_dn = "cn=reader,ou=service,dc=corp,dc=test"
    bind_password = "reader-secret-for-tests"

    def __init__(self, users):
        self.dir = Path(tempfile.mkdtemp(prefix="hv-slapd-"))
        self.proc = None
        try:
            self._configure()
            self._start()
            self._load(users)
        except BaseException:
            self.close()
            raise

    def group_dn(self, name):
        return f"cn={name},ou=groups,{self.BASE}"

    def _configure(self):
        d = self.dir
        self.ca, ca_key = make_ca(d, "ca")
        self.wrong_ca, _ = make_ca(d, "other-ca")
        cert, key = make_server_cert(d, self.ca, ca_key)
        (d / "ad.schema").write_text(AD_SCHEMA)
        (d / "db").mkdir()
        self.port, self.tls_port = free_port(), free_port()
        (d / "slapd.conf").write_text("\n".join([
            f"include {SCHEMA_DIR}/core.schema",
            f"include {SCHEMA_DIR}/cosine.schema",
            f"include {SCHEMA_DIR}/inetorgperson.schema",
            f"include {d}/ad.schema",
            f"modulepath {MODULE_DIR}",
            "moduleload back_mdb",
            "moduleload memberof",
            f"pidfile {d}/slapd.pid",
            f"argsfile {d}/slapd.args",
            f"TLSCACertificateFile {self.ca}",
            f"TLSCertificateFile {cert}",
            f"TLSCertificateKeyFile {key}",
            "database mdb",
            "maxsize 16777216",
            f'suffix "{self.BASE}"',
            f'rootdn "{self.ROOT_DN}"',
            f"rootpw {self.ROOT_PASSWORD}",
            f"directory {d}/db",
            "access to attrs=userPassword by anonymous auth by * none",
            "access to * by users read by * none",
            "overlay memberof",
            "",
        ]))

    def _start(self):
        urls = f"ldap://127.0.0.1:{self.port}/ ldaps://127.0.0.1:{self.tls_port}/"
        self.log = open(self.dir / "slapd.log", "wb")
        self.proc = subprocess.Popen([SLAPD, "-d", "0", "-f", str(self.dir / "slapd.conf"), "-h", urls],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: port_open(self.port) and port_open(self.tls_port), "slapd's ports", proc=self.proc,
                 diagnostics=self.diagnostics)

    def _load(self, users):
        groups = sorted({g for gs in users.values() for g in gs})
        entries = [
            f"dn: {self.BASE}\nobjectClass: dcObject\nobjectClass: organization\no: corp\ndc: corp\n",
            f"dn: ou=service,{self.BASE}\nobjectClass: organizationalUnit\nou: service\n",
            f"dn: ou=people,{self.BASE}\nobjectClass: organizationalUnit\nou: people\n",
            f"dn: ou=groups,{self.BASE}\nobjectClass: organizationalUnit\nou: groups\n",
            f"dn: {self.bind_dn}\nobjectClass: inetOrgPerson\ncn: reader\nsn: reader\n"
            f"userPassword: {self.bind_password}\n",
        ]
        for i, name in enumerate(users):
            entries.append(f"dn: uid=user{i},ou=people,{self.BASE}\nobjectClass: inetOrgPerson\n"
                           f"objectClass: hvDirectoryAccount\nuid: user{i}\ncn: {name}\nsn: {name}\n"
                           f"sAMAccountName: {name}\nuserPrincipalName: {name}@corp.test\n")
        for g in groups:
            members = [f"uid=user{i},ou=people,{self.BASE}" for i, (n, gs) in enumerate(users.items()) if g in gs]
            entries.append(f"dn: {self.group_dn(g)}\nobjectClass: groupOfNames\ncn: {g}\n"
                           + "".join(f"member: {m}\n" for m in members))
        self.add("\n".join(entries))

    def add(self, ldif):
        """Adds the entries of an LDIF text as the directory's administrator."""
        r = subprocess.run([LDAPADD, "-x", "-H", f"ldap://127.0.0.1:{self.port}", "-D", self.ROOT_DN,
                            "-w", self.ROOT_PASSWORD], input=ldif, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"ldapadd failed: {r.stderr}\n{ldif}")

    def pause(self):
        """Stops slapd (SIGSTOP) and returns once every one of its threads is
        stopped: from then on its port accepts connections and answers nothing."""
        os.kill(self.proc.pid, signal.SIGSTOP)

        def all_stopped():
            states = []
            for stat in Path(f"/proc/{self.proc.pid}/task").glob("*/stat"):
                try:
                    states.append(stat.read_text().rsplit(")", 1)[1].split()[0])
                except (OSError, IndexError):
                    return False
            return bool(states) and all(state in ("T", "t") for state in states)

        wait_for(all_stopped, "slapd to stop", timeout=10)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def diagnostics(self):
        log = self.dir / "slapd.log"
        return log.read_text(errors="replace")[-3000:] if log.exists() else ""

    def close(self):
        stop(self.proc)
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SambaDC:
    """A Samba AD DC for the realm CORP.TEST (base DC=corp,DC=test) with its
    LDAP server only, simple binds allowed over plain LDAP, in a private
    network namespace. `users` maps a user name to the groups it is a direct
    member of; `nested` maps a group to the groups it is a direct member of;
    `domain` is the NetBIOS domain name."""

    BASE = "DC=corp,DC=test"
    REALM = "corp.test"
    ADMIN_PASSWORD = "Adm1n-Secret-for-tests"
    USER_PASSWORD = "Us3r-Secret-for-tests"
    bind_user = "reader@corp.test"

    def __init__(self, users, nested, domain="CORP"):
        self.domain = domain
        self.dir = Path(tempfile.mkdtemp(prefix="hv-samba-"))
        self.proc = None
        self.netns = None
        self.relays = []
        try:
            self._provision()
            self._populate(users, nested)
            self._start()
        except BaseException:
            self.close()
            raise

    def group_dn(self, name):
        return f"CN={name},CN=Users,{self.BASE}"

    def _tool(self, *args, timeout=120):
        r = subprocess.run([SAMBA_TOOL, *args, "-s", str(self.conf), "-H", str(self.dir / "private" / "sam.ldb")],
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"samba-tool {' '.join(args[:3])} failed: {r.stdout}{r.stderr}")

    def _provision(self):
        d = self.dir
        options = {
            # Simple binds over plain LDAP, which the tests make.
            "ldap server require strong auth": "no",
            "server services": "ldap",
            "log file": f"{d}/log.%m",
            "pid directory": f"{d}/run",
            "winbindd socket directory": f"{d}/winbindd",
            "ncalrpc dir": f"{d}/ncalrpc",
        }
        (d / "run").mkdir()
        args = [SAMBA_TOOL, "domain", "provision", "--realm", self.REALM.upper(), "--domain", self.domain,
                "--server-role", "dc", "--dns-backend", "NONE", "--host-name", "dc1", "--host-ip", "127.0.0.1",
                "--adminpass", self.ADMIN_PASSWORD, "--targetdir", str(d)]
        for key, value in options.items():
            args += ["--option", f"{key} = {value}"]
        r = subprocess.run(args, capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"samba-tool domain provision failed: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        self.conf = d / "etc" / "smb.conf"
        # Provisioning keeps only some of the options; make sure of the rest.
        text = self.conf.read_text()
        missing = "".join(f"\t{k} = {v}\n" for k, v in options.items() if f"\t{k} = " not in text)
        self.conf.write_text(text.replace("[global]\n", "[global]\n" + missing, 1))

    def _populate(self, users, nested):
        groups = sorted({g for gs in users.values() for g in gs} | set(nested)
                        | {g for gs in nested.values() for g in gs})
        self._tool("user", "create", "reader", self.USER_PASSWORD)
        for name in users:
            self._tool("user", "create", name, self.USER_PASSWORD)
        for g in groups:
            self._tool("group", "add", g)
        for name, gs in list(users.items()) + list(nested.items()):
            for g in gs:
                self._tool("group", "addmembers", g, name)

    def _start(self):
        self.log = open(self.dir / "samba.log", "wb")
        script = 'ip link set lo up && exec "$0" -i -s "$1" --debug-stdout -d 0'
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script, SAMBA, str(self.conf)],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        probe = 'exec 3<>/dev/tcp/127.0.0.1/389'
        wait_for(lambda: subprocess.run(self.in_namespace(["bash", "-c", probe]),
                                        capture_output=True).returncode == 0,
                 "samba's LDAP port", timeout=60, proc=self.proc, diagnostics=self.diagnostics)
        self.netns = os.readlink(f"/proc/{self.proc.pid}/ns/net")

    def in_namespace(self, argv):
        """argv run inside the DC's network namespace."""
        return ["nsenter", "-t", str(self.proc.pid), "-n", "--", *[str(a) for a in argv]]

    def expose(self, port=389):
        """A loopback port of this namespace that reaches the DC's `port`, for
        programs that cannot enter the DC's namespace (Squid's helpers run as
        Squid's account). A relay inside the namespace accepts on a socket
        made here, so it listens here and connects there."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        try:
            relay = subprocess.Popen(self.in_namespace([sys.executable, "-c", RELAY, str(listener.fileno()),
                                                        str(port)]), pass_fds=[listener.fileno()],
                                     stdin=subprocess.DEVNULL)
            self.relays.append(relay)
            return listener.getsockname()[1]
        finally:
            listener.close()

    def diagnostics(self):
        log = self.dir / "samba.log"
        return log.read_text(errors="replace")[-3000:] if log.exists() else ""

    def _namespace_processes(self):
        """The processes still in the DC's network namespace: only ours."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/ns/net") == self.netns:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def close(self):
        for relay in getattr(self, "relays", []):
            stop(relay)
        stop(self.proc)
        # The DC's worker processes outlive its root process for a moment and
        # would recreate files in the folder being removed.
        if getattr(self, "netns", None):
            deadline = time.monotonic() + 10
            while (left := self._namespace_processes()) and time.monotonic() < deadline:
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL if time.monotonic() > deadline - 5 else signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                time.sleep(0.05)
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Accepts on an inherited listening socket and relays each connection to a
# loopback port of the namespace the relay runs in.
RELAY = """
import socket, sys, threading
listener = socket.socket(fileno=int(sys.argv[1]))
target = int(sys.argv[2])
def pump(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(client):
    try:
        upstream = socket.create_connection(("127.0.0.1", target))
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
"""


class BlackHole:
    """A loopback port that accepts connections (the kernel completes them)
    and never answers a byte; with `answer_bind`, a server that accepts the
    bind and then never answers the search."""

    def __init__(self, answer_bind=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        self.thread = None
        if answer_bind:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def _serve(self):
        try:
            client, _ = self.sock.accept()
        except OSError:
            return
        self.clients.append(client)
        request = client.recv(4096)
        # LDAPMessage ::= SEQUENCE { messageID INTEGER, ... }: the id is the
        # one-byte integer after the sequence header (short form length).
        message_id = request[4] if len(request) > 4 and request[2] == 0x02 and request[3] == 1 else 1
        # BindResponse: success, empty matched DN and diagnostic message.
        client.sendall(bytes([0x30, 0x0C, 0x02, 0x01, message_id, 0x61, 0x07, 0x0A, 0x01, 0x00,
                              0x04, 0x00, 0x04, 0x00]))

    def close(self):
        for c in self.clients:
            c.close()
        self.sock.close()
