"""hvauth, the NTLM helper, end to end.

Helper mode relays real NTLM logins (Samba's ntlm_auth as the client) to a
Samba AD domain controller in a network namespace of its own. Remote mode is
driven with raw sockets on loopback, with a small scripted domain controller
where a conversation needs one.
"""
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import BIN_DIR, SOURCE_DIR, free_port, require, wait_until

sys.path.insert(0, str(SOURCE_DIR / "tests" / "peers"))
from ldap_peers import SambaDC, samba_available  # noqa: E402
from ntlm_peers import LineProcess, NtlmClient, login, ntlm_auth_available  # noqa: E402

HVAUTH = BIN_DIR / "hvauth"
CYRILLIC = "саша"  # UTF-16 low bytes 41 30 48 30: "A0H0"
SAME_LOW_BYTES = "A0H0"


# --- helper mode against Samba -------------------------------------------------

@pytest.fixture(scope="module")
def samba():
    require(HVAUTH.exists(), "bin/hvauth")
    require(samba_available(), "samba (AD DC)")
    require(ntlm_auth_available(), "ntlm_auth (winbind)")
    dc = SambaDC(users={"alice": [], CYRILLIC: [], SAME_LOW_BYTES: []}, nested={}, domain="TEST")
    yield dc
    dc.close()


def helper(samba, *options, log=None):
    argv = samba.in_namespace([HVAUTH, "--dc1addr", "127.0.0.1", *options])
    return LineProcess(argv, stderr=log or subprocess.DEVNULL)


def test_logins_through_one_helper(samba, tmp_path):
    log_path = tmp_path / "hvauth.log"
    with open(log_path, "wb") as log:
        h = helper(samba, "--verbose", log=log)
        cases = [
            # label, user, password, reply
            ("valid", "alice", samba.USER_PASSWORD, b"AF alice"),
            ("wrong password", "alice", "not-the-password", b"NA NT_STATUS_LOGON_FAILURE"),
            ("unknown user", "nobody", samba.USER_PASSWORD, b"NA NT_STATUS_LOGON_FAILURE"),
            ("cyrillic name in UTF-8", CYRILLIC, samba.USER_PASSWORD, b"AF " + CYRILLIC.encode()),
            ("same low bytes, other user", SAME_LOW_BYTES, samba.USER_PASSWORD, b"AF A0H0"),
            ("valid after refusals", "alice", samba.USER_PASSWORD, b"AF alice"),
        ]
        try:
            for label, user, password, reply in cases:
                client = NtlmClient(user, password, samba.domain)
                try:
                    assert login(client, h) == reply, label
                finally:
                    client.close()
        finally:
            assert h.close() == 0
    text = log_path.read_text(encoding="utf-8")
    assert "LDAP bind authenticate response SUCCESS: саша" in text
    # One connection served every login: the kept one never had to be replaced.
    assert "kept connection failed" not in text
    # The client's authenticate message never reaches the log.
    assert "TlRMTVNTUAAD" not in text
    assert text.rstrip().endswith("NTLM Authentication Helper 7.1.0.3141 is stopped successfully.")


def test_keepdomain_puts_the_domain_in_front(samba):
    h = helper(samba, "--keepdomain")
    client = NtlmClient("alice", samba.USER_PASSWORD, samba.domain)
    try:
        assert login(client, h) == b"AF TEST\\alice"
    finally:
        client.close()
        h.close()


def test_unreachable_controllers_answer_bh_and_the_helper_serves_on(samba):
    h = LineProcess(samba.in_namespace([HVAUTH, "--dc1addr", "127.0.0.1", "--dc1port", "1",
                                        "--dc2addr", "127.0.0.9", "--dc2port", "1"]))
    client = NtlmClient("alice", samba.USER_PASSWORD, samba.domain)
    try:
        negotiate = client.ask(b"YR")
        reply = h.ask(negotiate)
        assert reply == (b"BH critical error: dialer::dialer - cannot connect to configured LDAP servers. "
                         b"Error1: 'cannot connect to server: 127.0.0.1, port 1, error -1', error2: "
                         b"'cannot connect to server: 127.0.0.9, port 1, error -1'")
        assert h.ask(b"KK " + negotiate[3:]).startswith(b"BH critical error: ntlm_acceptor::authenticate")
    finally:
        client.close()
        assert h.close() == 0


# --- command line ----------------------------------------------------------------

def run(*args, stdin=b"bad\n"):
    require(HVAUTH.exists(), "bin/hvauth")
    return subprocess.run([HVAUTH, *args], input=stdin, capture_output=True, timeout=30)


@pytest.mark.parametrize("args, code, stdout, stderr", [
    (["--help", "--version"], 0, b"Halvetra ICAP Web Filter - NTLM Authentication Helper 7.1.0.3141", b""),
    (["--version", "--dc1port", "abc"], 0, b"7.1.0.3141\n", b""),
    (["--verbose=false"], 1, b"", b"main - fatal exception parsing command line arguments, error: "),
    (["--dc1addr", "a", "--dc1addr", "b"], 1, b"", b"main - fatal exception parsing command line arguments, "),
    (["--dc1port", "abc"], 1, b"", b"bad lexical cast: source type value could not be interpreted as target"),
    (["--verbose", "false"], 0, b"", b"[DEBUG]"),  # a stray word, and verbose is on
])
def test_command_line(args, code, stdout, stderr):
    r = run(*args)
    assert r.returncode == code, r.stderr
    assert stdout in r.stdout
    assert stderr in r.stderr
    if args == ["--dc1port", "abc"]:
        assert b"is starting..." in r.stderr and b"stopped" not in r.stderr


# --- remote mode -------------------------------------------------------------------

END = b"\r\n\r\n"


class ScriptedDC:
    """A loopback domain controller that accepts every NTLM login: bind 1 gets
    a challenge, bind 2 success (enough to carry a conversation in remote mode)."""

    CHALLENGE = bytes.fromhex("4e544c4d5353500002000000000000003000000005828962a0a1a2a3a4a5a6a7"
                              "0000000000000000000000003000000000000000")

    def __init__(self, delay=0.0):
        self.delay = delay  # seconds before each answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _response(message_id, code, creds=None):
        body = bytes([0x0A, 1, code, 0x04, 0, 0x04, 0])
        if creds is not None:
            body += bytes([0x87, len(creds)]) + creds
        inner = bytes([0x02, 1, message_id, 0x61, len(body)]) + body
        return bytes([0x30, len(inner)]) + inner

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._conversation, args=(conn,), daemon=True).start()

    def _conversation(self, conn):
        with conn:
            for message_id in (1, 2):
                data = b""
                while len(data) < 6 or len(data) < self._total(data):
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                time.sleep(self.delay)  # a slow controller, on purpose
                conn.sendall(self._response(message_id, 14, self.CHALLENGE) if message_id == 1
                             else self._response(message_id, 0))
            conn.recv(1)

    @staticmethod
    def _total(header):
        first = header[1]
        if first < 0x80:
            return 2 + first
        n = first - 0x80
        return 2 + n + int.from_bytes(header[2:2 + n], "big")

    def close(self):
        self.sock.close()


def type3(user):
    """An OEM type 3 message naming `user`, Base64."""
    import base64
    name = user.encode()
    fixed = bytearray(64)
    fixed[0:8] = b"NTLMSSP\0"
    fixed[8:12] = (3).to_bytes(4, "little")
    for descriptor, payload in ((36, name),):
        fixed[descriptor:descriptor + 2] = len(payload).to_bytes(2, "little")
        fixed[descriptor + 2:descriptor + 4] = len(payload).to_bytes(2, "little")
        fixed[descriptor + 4:descriptor + 8] = (64).to_bytes(4, "little")
    fixed[60:64] = (0x00088206).to_bytes(4, "little")
    return base64.b64encode(bytes(fixed) + name)


TYPE1 = b"TlRMTVNTUAABAAAABYIIYgAAAAAoAAAAAAAAACgAAAAGAQAAAAAADw=="


class Remote:
    def __init__(self, *options, idle="60", dc_delay=0.0, prefix=(), stderr=subprocess.PIPE):
        require(HVAUTH.exists(), "bin/hvauth")
        self.dc = ScriptedDC(dc_delay)
        self.port = free_port()
        self.proc = subprocess.Popen([*prefix, HVAUTH, "--remote", "--remoteport", str(self.port), "--remotedc",
                                      f"127.0.0.1:{self.dc.port}", "--remoteidle", idle, *options],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
        wait_until(lambda: self._listening() or self.proc.poll() is not None, what="hvauth's remote port")
        assert self.proc.poll() is None, self.proc.stderr.read()

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.dc.close()


@pytest.fixture
def remote():
    r = Remote(idle="30")
    yield r
    r.close()


def reply(sock, timeout=10):
    """One reply (up to its CR LF CR LF), or None when nothing comes within the bound."""
    sock.settimeout(timeout)
    data = b""
    try:
        while END not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return data or None
            data += chunk
    except socket.timeout:
        return data or None
    return data


def test_remote_requests_split_joined_and_in_conversation(remote):
    s = remote.connect()
    # Split at every byte, the end marker included: answered once, when complete.
    for byte in b"YR" + END:
        s.sendall(bytes([byte]))
    assert reply(s) == b"BH critical error: unexpected input from squid 'YR'" + END
    # An empty request is an empty line; the connection stays usable.
    s.sendall(END)
    assert reply(s) == b"BH critical error: unexpected input from squid ''" + END
    # Two requests in one segment: the first is answered, the second dropped.
    s.sendall(b"KK" + END + b"QQ" + END)
    assert reply(s) == b"BH critical error: unexpected input from squid 'KK'" + END
    assert reply(s, timeout=0.3) is None
    # A conversation: the user without domain, over the same connection.
    s.sendall(b"YR " + TYPE1 + END)
    assert reply(s).startswith(b"TT TlRMTVNTUAAC")
    s.sendall(b"KK " + type3("alice") + END)
    assert reply(s) == b"AF alice" + END
    s.close()
    # KK first on a new connection: no conversation.
    t = remote.connect()
    t.sendall(b"KK " + type3("alice") + END)
    assert reply(t) == b"BH critical error: panic: unexpected KK request when acceptor is NULL" + END
    t.close()


def test_remote_unanswered_data_is_capped_at_one_mebibyte(remote):
    s = remote.connect()
    s.sendall(b"x" * 1048576)
    assert reply(s, timeout=0.3) is None  # exactly the limit: still waiting
    s.sendall(b"x")
    answer = reply(s)
    assert answer.startswith(b"ICAP/1.0 400 Standard Exception\r\n")
    assert answer.endswith(b"ICAP Internal Server Error: connection::handle_read - limit for unparsed internal "
                           b"buffer exceeded" + END)
    # Then the server closes its sending side.
    s.settimeout(10)
    assert s.recv(10) == b""
    s.close()


def test_remote_serves_at_most_256_connections_at_once(remote):
    clients = [remote.connect() for _ in range(300)]
    try:
        for c in clients:
            c.sendall(b"QQ" + END)
        served = [c for c in clients[:256] if reply(c) is not None]
        assert len(served) == 256
        # The rest wait in the backlog: not one of them is answered ...
        assert all(reply(c, timeout=0.05) is None for c in clients[256:])
        # ... until connections close and free their places.
        for c in clients[:44]:
            c.close()
        assert all(reply(c) == b"BH critical error: unexpected input from squid 'QQ'" + END for c in clients[256:])
    finally:
        for c in clients:
            c.close()


def test_remote_idle_connection_is_closed():
    r = Remote(idle="0.3")
    try:
        s = r.connect()
        started = time.monotonic()
        s.settimeout(10)
        assert s.recv(10) == b""
        assert time.monotonic() - started < 9
        # Loopback only unless told otherwise: another loopback address finds nothing.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.2", r.port), timeout=2)
    finally:
        r.close()


def test_remote_accept_failure_is_logged_and_accepting_resumes(tmp_path):
    # Few descriptors: accepting fails (EMFILE) long before the connection cap.
    log_path = tmp_path / "hvauth.log"
    with open(log_path, "wb") as log:
        r = Remote(prefix=["prlimit", "--nofile=16", "--"], stderr=log)
    clients = []
    try:
        clients = [r.connect() for _ in range(20)]
        for c in clients:
            c.sendall(b"QQ" + END)
        wait_until(lambda: b"[ERROR] server => accept failed: Too many open files" in log_path.read_bytes(),
                   what="the accept failure in the log")
        # Each round the open connections are answered and closed; the freed
        # descriptors let the re-armed accept take the next ones.
        pending = clients
        while pending:
            readable, _, _ = select.select(pending, [], [], 10)
            answered = [c for c in readable if reply(c) is not None]
            assert answered, f"no progress with {len(pending)} connections waiting"
            for c in answered:
                c.close()
            pending = [c for c in pending if c not in answered]
    finally:
        for c in clients:
            c.close()
        r.close()


def test_remote_idle_time_out_spares_a_request_being_answered():
    # The controller takes longer than the idle time-out: the answer still
    # comes, and the idle time counts again from there.
    r = Remote(idle="1.5", dc_delay=2.0)
    try:
        s = r.connect()
        s.sendall(b"YR " + TYPE1 + END)
        assert reply(s).startswith(b"TT TlRMTVNTUAAC")
        s.sendall(b"QQ" + END)
        assert reply(s) == b"BH critical error: unexpected input from squid 'QQ'" + END
        s.settimeout(10)
        assert s.recv(10) == b""
    finally:
        r.close()


def test_remote_port_in_use_fails_before_serving(remote):
    r = subprocess.run([HVAUTH, "--remote", "--remoteport", str(remote.port)], capture_output=True, timeout=30)
    assert r.returncode == 1
    assert b"bind: Address already in use" in r.stderr
