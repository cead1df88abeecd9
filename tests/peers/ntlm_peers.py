"""Drivers for NTLM logins against the Samba AD DC of ldap_peers.py.

- NtlmClient: Samba's `ntlm_auth --helper-protocol=ntlmssp-client-1`, the
  client side of a login (it makes the type 1 and type 3 messages).
- HelperProcess: a Squid-style NTLM helper (hvauth, or Samba's own) on its
  standard input and output, one reply line per request line.
- login(): one whole conversation between the two, as Squid relays it.
"""
import shutil
import subprocess
import tempfile
from pathlib import Path

NTLM_AUTH = shutil.which("ntlm_auth") or "/usr/bin/ntlm_auth"


def ntlm_auth_available():
    return Path(NTLM_AUTH).exists()


class LineProcess:
    """A process that answers each line written to it with one line."""

    def __init__(self, argv, stderr=subprocess.DEVNULL, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)

    def ask(self, line: bytes) -> bytes:
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        if not reply:
            raise RuntimeError(f"{self.proc.args[0]} ended without a reply (status {self.proc.poll()})")
        return reply.rstrip(b"\n")

    def close(self, timeout=20):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class NtlmClient(LineProcess):
    """The client side of NTLM for one user (name in UTF-8)."""

    def __init__(self, user, password, domain):
        self.dir = Path(tempfile.mkdtemp(prefix="hv-ntlm-client-"))
        conf = self.dir / "smb.conf"
        conf.write_text("[global]\n")
        super().__init__([NTLM_AUTH, "--helper-protocol=ntlmssp-client-1", f"--username={user}",
                          f"--domain={domain}", f"--password={password}", f"--configfile={conf}"])

    def close(self, timeout=20):
        code = super().close(timeout)
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


def login(client: LineProcess, helper: LineProcess) -> bytes:
    """One conversation: the helper's final reply ("AF user", "NA reason", "BH ...")."""
    negotiate = client.ask(b"YR")
    assert negotiate.startswith(b"YR "), negotiate
    challenge = helper.ask(negotiate)
    if not challenge.startswith(b"TT "):
        return challenge
    authenticate = client.ask(challenge)
    # The client hands its last message over as "AF <blob>" (or "KK <blob>").
    assert authenticate[:3] in (b"AF ", b"KK "), authenticate
    return helper.ask(b"KK " + authenticate[3:])
