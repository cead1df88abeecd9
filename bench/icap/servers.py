"""Starts the ICAP servers the load benchmarks measure, each on a free
loopback port: hvicapd in a private install root, c-icap's echo service (the
reference), c-icap's url_check service blocking a list of hosts, and
icap_test_daemon. Shared by bench/icap/run_bench.py and
bench/respmod/run_bench.py.

Every start_* returns a `server` (process, port, service); stop_all() ends
them. Startup is polled with a bound, never slept through.
"""
import json
import os
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
C_ICAP_MODULES = "/usr/lib/x86_64-linux-gnu/c_icap"
# Debian's copies of EasyList and EasyPrivacy (package webext-ublock-origin-firefox).
REAL_LISTS = Path("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/uBlock0@raymondhill.net/"
                  "assets/thirdparties/easylist")


@dataclass
class server:
    proc: subprocess.Popen
    port: int
    service: str


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise TimeoutError(f"{what} did not open port {port}")


def start_c_icap(work: Path, tuning: dict, service="echo", extra=()):
    """c-icap with its echo service. `tuning` holds the process/thread and
    memory settings, which each benchmark keeps as it measured them.
    `service` and `extra` (configuration lines) serve another module."""
    port = free_port()
    lines = [f"PidFile {work}/c-icap.pid", f"CommandsSocket {work}/c-icap.ctl", "Timeout 300",
             "MaxKeepAliveRequests 0", "KeepAliveTimeout 600"]
    lines += [f"{k} {v}" for k, v in tuning.items()]
    lines += [f"Port 127.0.0.1:{port}", f"TmpDir {work}", "DebugLevel 0", f"ModulesDir {C_ICAP_MODULES}",
              f"ServicesDir {C_ICAP_MODULES}", f"ServerLog {work}/c-icap-server.log", "AccessLog /dev/null",
              "Service echo srv_echo.so", *extra]
    conf = work / "c-icap.conf"
    conf.write_text("\n".join(lines) + "\n")
    proc = subprocess.Popen(["c-icap", "-N", "-f", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, "c-icap")
    return server(proc, port, service)


def start_url_check(work: Path, tuning: dict, hosts: Path):
    """c-icap's url_check service (Debian's libc-icap-mod-urlcheck) in its own
    c-icap, blocking every host of `hosts` (one a line) and its subdomains with
    its block page; it keeps the connection after a block. Its lookup table
    is loaded before the port opens."""
    work.mkdir(parents=True, exist_ok=True)
    extra = ["Service url_check_module srv_url_check.so",
             f"url_check.LookupTableDB blocked domain hash:{hosts} \"Blocked hosts\"",
             "url_check.Profile default block blocked"]
    return start_c_icap(work, tuning, "url_check", extra)


def start_hvicapd(build: Path, work: Path, threads=None, logging=None, only_default=False, edit_etc=None,
                  real_lists=False, binary=None):
    """hvicapd --foreground with the sample configuration in a private install
    root: a mount namespace with work/root bind-mounted on /opt/halvetra.
    threads/logging set icap_threads/icap_logging; None keeps the sample's,
    "default" removes icap_threads (the daemon's own default).
    only_default leaves the "default" policy alone in force. edit_etc, when
    given, is called with the root's etc folder before the start. real_lists
    installs Debian's EasyList and EasyPrivacy in place of the sample's short
    lists. binary runs another build's hvicapd (an earlier one, say)."""
    binary = Path(binary) if binary else build / "bin" / "hvicapd"
    if not binary.exists():
        raise FileNotFoundError(f"{binary} is not built")
    port = free_port()
    root = work / "root"
    for sub in ("bin", "var/run", "var/log", "var/temp", "var/monitor", "var/spool", "var/db"):
        (root / sub).mkdir(parents=True, exist_ok=True)
    (root / "bin" / "icudt51l.dat").write_bytes(b"")
    shutil.copytree(SOURCE / "tests" / "fixtures" / "etc_sample", root / "etc")
    spool = SOURCE / "tests" / "fixtures" / "spool_sample"
    if spool.exists():
        shutil.copytree(spool, root / "var" / "spool", dirs_exist_ok=True)
    if real_lists:
        shutil.copyfile(REAL_LISTS / "easylist.txt", root / "var" / "spool" / "adblock" / "easylist.txt")
        shutil.copyfile(REAL_LISTS / "easyprivacy.txt", root / "var" / "spool" / "privacy" / "easyprivacy.txt")
    if only_default:
        # Every user falls to the "default" policy: the other folders are switched off.
        for policy in (root / "etc" / "trelvik" / "policies").glob("*/policy.json"):
            if policy.parent.name != "default":
                p = json.loads(policy.read_text())
                p["enabled"] = False
                policy.write_text(json.dumps(p, indent=2))
    settings = root / "etc" / "trelvik" / "hvicap.json"
    data = json.loads(settings.read_text())
    data["icap_port"] = str(port)
    data["icap_address"] = "127.0.0.1"
    if logging is not None:
        data["icap_logging"] = logging
    if threads == "default":
        data.pop("icap_threads", None)
    elif threads is not None:
        data["icap_threads"] = threads
    settings.write_text(json.dumps(data, indent=2))
    if edit_etc:
        edit_etc(root / "etc")
    shutil.chown(root / "var", "halvetra", "halvetra")
    for dirpath, dirnames, filenames in os.walk(root / "var"):
        for name in dirnames + filenames:
            shutil.chown(os.path.join(dirpath, name), "halvetra", "halvetra")
    os.chmod(work, 0o755)
    os.chmod(root, 0o755)
    Path("/opt/halvetra").mkdir(parents=True, exist_ok=True)
    script = 'mount --bind "$0" /opt/halvetra && exec "$@"'
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                             str(root), str(binary), "--foreground"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, "hvicapd", timeout=120)  # the real lists take seconds to load
    return server(proc, port, "reqmod")


def start_test_daemon(build: Path, threads: int):
    port = free_port()
    proc = subprocess.Popen([str(build / "bin" / "icap_test_daemon"), "--port", str(port), "--threads", str(threads)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, "icap_test_daemon")
    return server(proc, port, "reqmod")


def stop_all(servers):
    for s in servers:
        s.proc.terminate()
    for s in servers:
        try:
            s.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            s.proc.kill()
            s.proc.wait()
