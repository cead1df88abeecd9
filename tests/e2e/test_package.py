"""The Debian package as dpkg handles it: installed, upgraded, removed and
purged for real, inside a private mount, network and pid namespace whose
/etc, /usr, /var, /opt and /run are overlays, so the machine's own files,
accounts and processes are never touched. `scripts/package` builds the
package into build/deb before the tests run."""
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, require, wait_until

ROOT = "/opt/halvetra"
DEB_DIR = SOURCE_DIR / "build" / "deb"

# Stands in for systemd inside the namespace: records what the maintainer
# scripts ask of it and reports every unit as inactive.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> /run/systemctl.log
case "$*" in *is-active*|*is-enabled*) exit 3 ;; esac
exit 0
"""

# The namespace's first process: daemons that detach end up its children,
# and a stopped one must not linger as a zombie.
REAPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.1)
"""

BLOCKED = (b"REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n"
           b"X-Client-IP: 192.0.2.7\r\nEncapsulated: req-hdr=0, null-body=74\r\n\r\n"
           b"GET http://casino.example/index.html HTTP/1.1\r\nHost: casino.example\r\n\r\n")


class Machine:
    """A namespace that looks like the whole machine to dpkg."""

    def __init__(self):
        self.work = Path(tempfile.mkdtemp(prefix="hv-dpkg-"))
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation", "private",
             "--", "python3", "-c", REAPER])
        # The pid of the sleeping process inside: nsenter joins its namespaces.
        wait_until(lambda: self._inner() is not None, what="namespace holder")
        self.pid = self._inner()
        for top in ("etc", "usr", "var", "opt"):
            upper, work = self.work / f"{top}.upper", self.work / f"{top}.work"
            upper.mkdir()
            work.mkdir()
            self.sh(f"mount -t overlay overlay -o lowerdir=/{top},upperdir={upper},workdir={work} /{top}")
        self.sh("mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system /run/lock && ip link set lo up")
        self.write("/usr/local/sbin/systemctl", FAKE_SYSTEMCTL, mode="0755")
        # A container image may forbid every service action (policy-rc.d
        # exiting 101); a Squid host has no such policy.
        self.sh("rm -f /usr/sbin/policy-rc.d")

    def _inner(self):
        children = Path(f"/proc/{self.holder.pid}/task/{self.holder.pid}/children")
        text = children.read_text().split() if children.exists() else []
        return int(text[0]) if text else None

    def command(self, argv):
        return ["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "--", *argv]

    def run(self, argv, check=True, timeout=120):
        done = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout)
        if check:
            assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
        return done

    def sh(self, script, check=True):
        return self.run(["sh", "-c", script], check=check)

    def write(self, path, text, mode="0644"):
        self.run(["sh", "-c", f'mkdir -p "$(dirname {path})" && cat > {path} && chmod {mode} {path}'])
        subprocess.run(self.command(["sh", "-c", f"cat > {path}"]), input=text, text=True, check=True)

    def read(self, path):
        return self.run(["cat", path]).stdout

    def exists(self, path):
        return self.run(["test", "-e", path], check=False).returncode == 0

    def mode(self, path):
        return self.run(["stat", "-c", "%U:%G %a", path]).stdout.strip()

    def python(self, code):
        return self.run(["python3", "-c", code]).stdout

    def pids(self, name):
        done = self.run(["pgrep", "-x", name], check=False)
        return [int(p) for p in done.stdout.split()]

    def close(self):
        self.holder.kill()
        self.holder.wait()
        shutil.rmtree(self.work, ignore_errors=True)


@pytest.fixture
def machine():
    require(shutil.which("nsenter") and shutil.which("dpkg"), "nsenter and dpkg")
    m = Machine()
    try:
        yield m
    finally:
        m.close()


@pytest.fixture(scope="module")
def packages():
    """The package scripts/package built, and a next version of it whose
    sample blocked page differs, as an upgrade would bring."""
    debs = sorted(DEB_DIR.glob("halvetra_*_*.deb"))
    require(debs, f"the package in {DEB_DIR} (scripts/package builds it)")
    first = debs[0]
    work = Path(tempfile.mkdtemp(prefix="hv-deb-next-"))
    try:
        tree = work / "tree"
        subprocess.run(["dpkg-deb", "-R", str(first), str(tree)], check=True)
        control = tree / "DEBIAN" / "control"
        version = next(l.split(": ", 1)[1] for l in control.read_text().splitlines() if l.startswith("Version: "))
        nxt = version.rsplit(".", 1)[0] + "." + str(int(version.rsplit(".", 1)[1]) + 1)
        control.write_text(control.read_text().replace(f"Version: {version}", f"Version: {nxt}"))
        page = tree / "opt/halvetra/etc/blocked_page.html"
        page.write_text(page.read_text() + "<!-- next sample -->\n")
        sums = tree / "DEBIAN" / "md5sums"
        digest = subprocess.run(["md5sum", "opt/halvetra/etc/blocked_page.html"], cwd=tree, capture_output=True,
                                text=True, check=True).stdout
        sums.write_text("".join(l + "\n" for l in sums.read_text().splitlines()
                                if not l.endswith(" opt/halvetra/etc/blocked_page.html")) + digest)
        second = work / f"halvetra_{nxt}.deb"
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(second)], check=True,
                       capture_output=True)
        yield first, second, version, nxt
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_install_upgrade_remove_purge(machine, packages):
    first, second, version, nxt = packages
    for deb in (first, second):
        shutil.copy(deb, machine.work / deb.name)

    # Install: files, conffiles, owners and modes; nothing started.
    installed = machine.run(["dpkg", "-i", str(machine.work / first.name)])
    assert "hvicapd is installed and not started" in installed.stdout
    files = machine.run(["dpkg", "-L", "halvetra"]).stdout.splitlines()
    for path in (f"{ROOT}/bin/hvicapd", f"{ROOT}/bin/hvmgrd", f"{ROOT}/bin/database", f"{ROOT}/bin/hvytgd",
                 f"{ROOT}/bin/hvgsbd", f"{ROOT}/bin/krbwrap", "/lib/systemd/system/hvytgd.service",
                 "/lib/systemd/system/hvicapd.service", "/lib/systemd/system/hvmgrd.service",
                 "/etc/logrotate.d/halvetra", f"{ROOT}/etc/trelvik/hvicap.json",
                 f"{ROOT}/bin/hvsyncd", f"{ROOT}/bin/hvsyncw", f"{ROOT}/bin/hvmgrw",
                 "/lib/systemd/system/hvsyncd.service", "/usr/lib/halvetra/cluster.sh",
                 "/etc/sudoers.d/halvetra-cluster"):
        assert path in files, path
    # The node's restart script and its sudo rule: root's alone to change.
    assert machine.mode("/usr/lib/halvetra/cluster.sh") == "root:root 755"
    assert machine.mode("/etc/sudoers.d/halvetra-cluster") == "root:root 440"
    conffiles = machine.run(["dpkg-query", "-W", "-f", "${Conffiles}", "halvetra"]).stdout
    for path in (f"{ROOT}/etc/trelvik/hvicap.json", f"{ROOT}/etc/squid/auth_domain.json",
                 f"{ROOT}/etc/traffic/monitor.json", "/etc/logrotate.d/halvetra"):
        assert f" {path} " in conffiles, path
    assert machine.mode(f"{ROOT}/etc/squid/auth_domain.json") == "root:halvetra 640"
    assert machine.mode(f"{ROOT}/etc/trelvik") == "root:halvetra 750"
    assert machine.mode(f"{ROOT}/bin/hvicapd") == "root:root 755"
    for sub in ("var", "var/log", "var/monitor", "var/db", "var/spool/adblock"):
        assert machine.mode(f"{ROOT}/{sub}").startswith("halvetra:halvetra "), sub
    assert machine.mode(f"{ROOT}/var/db/monitor.sqlite").startswith("halvetra:halvetra ")
    calls = machine.read("/run/systemctl.log").splitlines()
    assert not [c for c in calls if "start" in c.split()], calls
    # The lookup daemons run in the foreground as the product account.
    for lookup in ("hvytgd", "hvgsbd"):
        unit = machine.read(f"/lib/systemd/system/{lookup}.service")
        for line in ("Type=simple", "User=halvetra", f"ExecStart={ROOT}/bin/{lookup}"):
            assert line in unit.splitlines(), (lookup, line)

    # The daemons as their units start them: hvmgrd stores the first events
    # in the sample's SQLite store with no manual step.
    machine.run([f"{ROOT}/bin/hvicapd"])
    hvmgrd = subprocess.Popen(machine.command(["setpriv", "--reuid=halvetra", "--regid=halvetra", "--init-groups",
                                               f"{ROOT}/bin/hvmgrd"]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        answer = machine.python(
            "import socket,sys\n"
            "s=socket.create_connection(('127.0.0.1',1344),timeout=10)\n"
            f"s.sendall({BLOCKED!r})\n"
            "sys.stdout.write(s.recv(65536).decode('latin-1'))\n")
        assert answer.startswith("ICAP/1.0 200"), answer
        count = ("import sqlite3\n"
                 f"c=sqlite3.connect('{ROOT}/var/db/monitor.sqlite')\n"
                 "print(c.execute('select count(*) from monitor_event').fetchone()[0])\n")
        wait_until(lambda: int(machine.python(count)) >= 1, timeout=30, what="an event stored by hvmgrd")
        assert machine.pids("hvicapd") and machine.pids("hvmgrd")

        # Upgrade: the administrator's edit stays, the new sample beside it;
        # the running daemons are restarted (try-restart restarts only those
        # that run).
        page = f"{ROOT}/etc/blocked_page.html"
        mine = machine.read(page) + "<!-- local edit -->\n"
        machine.write(page, mine, mode="0640")
        machine.run(["dpkg", "-i", "--force-confold", str(machine.work / second.name)])
        assert machine.read(page) == mine
        assert machine.read(page + ".dpkg-dist").endswith("<!-- next sample -->\n")
        assert machine.run(["dpkg-query", "-W", "-f", "${Version}", "halvetra"]).stdout == nxt
        calls = machine.read("/run/systemctl.log").splitlines()
        restarted = [c.split()[1:] for c in calls if c.startswith("try-restart ")]
        assert len(restarted) == 1, calls
        assert {"hvicapd.service", "hvmgrd.service", "hvsyncd.service"} <= set(restarted[0]), calls
        assert not [u for u in restarted[0] if u.startswith("halvetra-update.")], calls
        assert not [c for c in calls if "start" in c.split()], calls

        # Remove: the daemons stop; configuration and state stay.
        machine.run(["dpkg", "-r", "halvetra"])
        assert hvmgrd.wait(timeout=40) is not None
        wait_until(lambda: not machine.pids("hvicapd") and not machine.pids("hvmgrd"), timeout=40,
                   what="the daemons stopped")
        assert machine.exists(f"{ROOT}/etc/trelvik/hvicap.json")
        assert machine.exists(f"{ROOT}/var/db/monitor.sqlite")
        assert not machine.exists(f"{ROOT}/bin/hvicapd")

        # Purge: nothing of the product is left, the account neither.
        machine.run(["dpkg", "-P", "halvetra"])
        assert not machine.exists(ROOT)
        assert not machine.exists("/etc/logrotate.d/halvetra")
        assert machine.run(["getent", "passwd", "halvetra"], check=False).returncode != 0
        assert machine.run(["getent", "group", "halvetra"], check=False).returncode != 0
    finally:
        if hvmgrd.poll() is None:
            hvmgrd.kill()
            hvmgrd.wait()


def test_lintian_finds_no_error():
    log = DEB_DIR / "lintian.log"
    require(log.exists(), "lintian's report of the package (scripts/package)")
    errors = [l for l in log.read_text().splitlines() if l.startswith("E: ")]
    assert errors == []
