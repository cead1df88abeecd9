"""End-to-end harness: every test gets its own install root.

A program under test runs inside a private mount namespace in which a fresh
temporary folder is bind-mounted on /opt/halvetra, so tests run in parallel
and never touch the machine's real installation.
"""
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

# Files that hold a secret in clear; the daemons warn when others can read them.
SECRET_FILES = ("etc/squid/auth_domain.json",)

INSTALL_ROOT = "/opt/halvetra"
BUILD_DIR = Path(os.environ.get("HV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "dev"))
SOURCE_DIR = Path(os.environ.get("HV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = BUILD_DIR / "bin"
FIXTURES_DIR = SOURCE_DIR / "tests" / "fixtures"
PRODUCT_ACCOUNT = "halvetra"
DEFAULT_TIMEOUT = 20.0


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a truthy value or the bound runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def require(available, what):
    """A peer or program the test needs. Missing, it fails the test when CI is
    set (CI must never pass without it), and is a visible skip otherwise."""
    if available:
        return
    if os.environ.get("CI"):
        pytest.fail(f"missing {what} (CI is set, so this is a failure)", pytrace=False)
    pytest.skip(f"missing {what}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; treat it as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_for_handlers(pid, signals=(1, 2, 15), timeout=None):
    """Waits until the process catches the given signals (its SigCgt mask in
    /proc), so a signal sent next is a request rather than a default kill."""
    mask = sum(1 << (s - 1) for s in signals)

    def caught():
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & mask == mask
        return False

    wait_until(caught, timeout=timeout or DEFAULT_TIMEOUT, what=f"signal handlers of {pid}")


class InstallRoot:
    """A private install root laid out like /opt/halvetra."""

    def __init__(self, path: Path):
        self.path = path
        for sub in ("bin", "etc/trelvik", "var/run", "var/log", "var/temp", "var/monitor", "var/spool", "var/db"):
            (path / sub).mkdir(parents=True, exist_ok=True)
        # The ICU data file the daemon checks for at start.
        (path / "bin" / "icudt51l.dat").write_bytes(b"")
        os.chmod(path, 0o755)
        self.chown_var()
        self.processes = []

    # --- layout -------------------------------------------------------------
    def p(self, relative):
        return self.path / relative

    def chown_var(self):
        """The daemon runs as the product account and writes under var."""
        uid = pwd.getpwnam(PRODUCT_ACCOUNT).pw_uid
        gid = grp.getgrnam(PRODUCT_ACCOUNT).gr_gid
        for dirpath, dirnames, filenames in os.walk(self.path / "var"):
            os.chown(dirpath, uid, gid)
            for name in filenames:
                os.chown(os.path.join(dirpath, name), uid, gid)

    def copy_etc(self, source: Path):
        """Replaces etc with a copy of a fixture tree."""
        shutil.rmtree(self.path / "etc")
        shutil.copytree(source, self.path / "etc")
        for dirpath, dirnames, filenames in os.walk(self.path / "etc"):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o644)
        for relative in SECRET_FILES:
            if (self.path / relative).exists():
                self.protect(relative)

    def protect(self, relative):
        """A file holding a secret, as installed: group halvetra, not readable by others."""
        target = self.path / relative
        os.chown(target, -1, grp.getgrnam("halvetra").gr_gid)
        os.chmod(target, 0o640)

    def install_sample(self):
        """The sample configuration and the definition files it names. The ICAP
        port is moved to a free one so tests can run side by side; it is kept
        in `icap_port`."""
        self.copy_etc(FIXTURES_DIR / "etc_sample")
        shutil.copytree(FIXTURES_DIR / "spool_sample", self.path / "var" / "spool", dirs_exist_ok=True)
        self.chown_var()
        self.icap_port = free_port()
        settings = self.path / "etc" / "trelvik" / "hvicap.json"
        data = json.loads(settings.read_text())
        data["icap_port"] = str(self.icap_port)
        settings.write_text(json.dumps(data, indent=2))

    def write(self, relative, text, mode=None):
        target = self.path / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(text if isinstance(text, bytes) else text.encode())
        if mode is None and relative in SECRET_FILES:
            self.protect(relative)
        else:
            os.chmod(target, 0o644 if mode is None else mode)
        return target

    # --- running programs ----------------------------------------------------
    def command(self, argv):
        """Wraps argv so that it runs with this root mounted on /opt/halvetra."""
        program = str(argv[0])
        if "/" not in program:
            program = str(BIN_DIR / program)
        script = 'mount --bind "$0" ' + INSTALL_ROOT + ' && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                str(self.path), program, *[str(a) for a in argv[1:]]]

    def run(self, argv, timeout=DEFAULT_TIMEOUT, **kwargs):
        """Runs a program to its end and returns the completed process."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.command(argv), timeout=timeout, **kwargs)

    def start(self, argv, **kwargs):
        """Starts a program in the background (a foreground daemon, say)."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(self.command(argv), **kwargs)
        self.processes.append(proc)
        return proc

    def start_daemon(self, argv=("hvicapd",), name="hvicapd", timeout=DEFAULT_TIMEOUT, **kwargs):
        """Starts a forking daemon, waits for its locked pid file, returns the pid.
        `kwargs` go to subprocess (extra_groups=..., say)."""
        result = self.run(list(argv), timeout=timeout, **kwargs)
        assert result.returncode == 0, f"starting process exited {result.returncode}: {result.stderr}"
        pid = self.wait_for_pid(name, timeout=timeout)
        self.daemon_pids.append(pid)
        return pid

    # --- observing ----------------------------------------------------------
    @property
    def daemon_pids(self):
        if not hasattr(self, "_daemon_pids"):
            self._daemon_pids = []
        return self._daemon_pids

    def pid_file(self, name="hvicapd"):
        return self.path / "var" / "run" / f"{name}.pid"

    def read_pid(self, name="hvicapd"):
        try:
            text = self.pid_file(name).read_text()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") and text.strip().isdigit() else None

    def wait_for_pid(self, name="hvicapd", timeout=DEFAULT_TIMEOUT):
        return wait_until(lambda: self.read_pid(name), timeout, what=f"pid file of {name}")

    def log(self, name="error.log"):
        try:
            return (self.path / "var" / "log" / name).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, name="error.log", timeout=DEFAULT_TIMEOUT, count=1, proc=None):
        """Waits for a log line; gives up at once when `proc` (a Popen) has ended."""
        def seen():
            if self.log(name).count(text) >= count:
                return True
            if proc is not None and proc.poll() is not None:
                raise AssertionError(f"process ended ({proc.returncode}) before {text!r} was logged:\n"
                                     + self.log(name))
            return False
        return wait_until(seen, timeout, what=f"{text!r} in {name}")

    def wait_for_file(self, relative, timeout=DEFAULT_TIMEOUT):
        return wait_until(lambda: (self.path / relative).exists(), timeout, what=str(relative))

    def signal(self, pid, sig):
        os.kill(pid, sig)

    def wait_for_exit(self, pid, timeout=DEFAULT_TIMEOUT):
        wait_until(lambda: not process_alive(pid), timeout, what=f"process {pid} to end")

    def stop_all(self):
        for pid in self.daemon_pids:
            if process_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.communicate(timeout=5)
            except Exception:
                pass


@pytest.fixture
def install_root():
    """A fresh private install root; every process started from it is ended afterwards."""
    Path(INSTALL_ROOT).mkdir(parents=True, exist_ok=True)
    path = Path(tempfile.mkdtemp(prefix="hv-root-"))
    root = InstallRoot(path)
    try:
        yield root
    finally:
        root.stop_all()
        shutil.rmtree(path, ignore_errors=True)


# Settings files of a test's install root.

def write_json(root, relative, value):
    root.write(relative, json.dumps(value, indent=2))


def edit_json(root, relative, change):
    """Rewrites a JSON file with `change(data)` applied (its result, when it
    gives one, replaces the data)."""
    path = root.p(relative)
    data = json.loads(path.read_text())
    data = change(data) or data
    path.write_text(json.dumps(data, indent=2))


def write_manager_settings(root, port=18888, squid_port=3128, monitor=None, reports=None):
    """hvmgrd's settings (etc/traffic/hvmgrd.json; no squid_port when it is
    None) and, when given, those of its monitoring and report modules:
    `monitor` and `reports` as values, or as texts written unchanged."""
    rest = {"port": port} if squid_port is None else {"port": port, "squid_port": squid_port}
    root.write("etc/traffic/hvmgrd.json", json.dumps({"rest_service": rest, "logging": 1}))
    for name, value in (("monitor.json", monitor), ("reports.json", reports)):
        if value is not None:
            root.write("etc/traffic/" + name, value if isinstance(value, str) else json.dumps(value))


# hvicapd in a test's install root, with the sample configuration.

def configure_hvicapd(root, **settings):
    """The sample install with hvicapd on a free loopback port; returns the port."""
    root.install_sample()
    path = root.p("etc/trelvik/hvicap.json")
    data = json.loads(path.read_text())
    port = free_port()
    data.update({"icap_port": str(port), "icap_address": "127.0.0.1", "icap_logging": 1})
    data.update(settings)
    path.write_text(json.dumps(data, indent=2))
    return port


def start_hvicapd(root, port):
    """Starts the daemon (forking, with its pid file and signal handlers)."""
    pid = root.start_daemon(["hvicapd"])
    wait_until(lambda: port_open(port), what="ICAP port")
    root.wait_for_log("need to create filtering services, creating...")
    return pid


def stop_hvicapd(root, pid):
    os.kill(pid, signal.SIGTERM)
    root.wait_for_exit(pid)
    assert "Halvetra is stopped" in root.log()


def events(root):
    """The activity events hvicapd has written to var/monitor so far."""
    out = []
    folder = root.p("var/monitor")
    for name in os.listdir(folder):
        if name.endswith(".monitor"):
            try:
                out.extend(json.loads((folder / name).read_text())["events"])
            except (FileNotFoundError, json.JSONDecodeError):
                pass  # being replaced right now; read again on the next poll
    return out


def event_for(root, url):
    def find():
        # A safe-search rewrite appends its switch to the query.
        got = [e for e in events(root) if e.get("url") == url or e.get("url", "").startswith(url + "&")]
        return got[-1] if got else None
    try:
        return wait_until(find, what=f"the event of {url}")
    except TimeoutError:
        raise AssertionError(f"no event for {url}; events: {events(root)}")


# Installing the build into a test's install root.

CMAKE = shutil.which("cmake") or "/usr/bin/cmake"


def unit_settings(path):
    """The key=value lines of a systemd unit file."""
    settings = {}
    for line in Path(path).read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key.strip()] = value.strip()
    return settings


def empty(root):
    """The fixture's root without the layout the harness made: the install makes it."""
    for entry in root.path.iterdir():
        shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
