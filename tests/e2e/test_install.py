"""The install step as an administrator meets it: the Debian package (built
with CPack from this build) or `cmake --install`, laid out in a private root
bound on /opt/halvetra, hvicapd started through its unit's command in daemon
mode, a private Squid configured with the README's lines, a page fetched,
a reload and a stop."""
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, free_port, port_open, process_alive, wait_for_handlers
from peers import Squid
from test_icap_squid import Origin

ROOT = "/opt/halvetra"
CMAKE = shutil.which("cmake") or "/usr/bin/cmake"
CPACK = shutil.which("cpack") or "/usr/bin/cpack"


def readme_squid_lines():
    """The squid.conf lines of the README's "Install on a Squid host" section."""
    text = (SOURCE_DIR / "README.md").read_text()
    section = text.split("## Install on a Squid host", 1)[1].split("\n## ", 1)[0]
    lines = [l.strip() for l in section.splitlines()
             if l.startswith("    ") and re.match(r"\s+(icap_|adaptation_access)", l)]
    directives = {l.split()[0] for l in lines}
    assert {"icap_service", "icap_send_client_ip", "adaptation_access"} <= directives, lines
    assert any("/reqmod" in l for l in lines) and any("/respmod" in l for l in lines), lines
    return lines


def unit_settings(path):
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


def move_port(root):
    """Moves the sample's ICAP port to a free one so tests run side by side."""
    settings = root.p("etc/trelvik/hvicap.json")
    data = json.loads(settings.read_text())
    data["icap_port"] = str(free_port())
    settings.write_text(json.dumps(data, indent=2))
    return int(data["icap_port"])


def owner(path):
    st = path.stat()
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name


def check_layout(root):
    assert os.access(root.p("bin/hvicapd"), os.X_OK)
    assert os.access(root.p("bin/hvmgrd"), os.X_OK)
    assert os.access(root.p("bin/database"), os.X_OK)
    assert os.access(root.p("bin/hvauth"), os.X_OK)
    assert root.p("bin/icudt51l.dat").is_file()
    assert root.p("etc/trelvik/hvicap.json").is_file()
    assert root.p("var/spool/adblock").is_dir()
    for sub in ("var", "var/run", "var/log", "var/temp", "var/monitor", "var/spool", "var/db"):
        assert owner(root.p(sub)) == ("halvetra", "halvetra"), sub
    # The LDAP bind password lives under etc: the daemon's group reads it, others do not.
    secret = root.p("etc/squid/auth_domain.json")
    assert owner(secret) == ("root", "halvetra")
    assert stat.S_IMODE(secret.stat().st_mode) & 0o007 == 0


def serve_through_squid(root, unit):
    """Starts hvicapd with the unit's command, fetches through Squid, reloads, stops."""
    port = move_port(root)
    command = shlex.split(unit["ExecStart"])
    assert command[0] == ROOT + "/bin/hvicapd" and "--foreground" not in command
    started = root.run(command)
    # The start command returns once the daemon has built its services.
    assert (started.returncode, started.stderr) == (0, "")
    pid_file = root.p(os.path.relpath(unit["PIDFile"], ROOT))
    pid = int(pid_file.read_text())
    root.daemon_pids.append(pid)
    assert port_open(port)

    origin = Origin()
    squid = Squid(port, reqmod=False, respmod=False,
                  extra_lines=[l.replace(":1344/", f":{port}/") for l in readme_squid_lines()])
    try:
        url = f"http://127.0.0.1:{origin.port}/index.html"
        status, body = squid.get(url)
        assert (status, body) == (200, b"hello from origin\n"), squid.diagnostics()
        assert [r["path"] for r in origin.received] == ["/index.html"]

        reload = shlex.split(unit["ExecReload"].replace("$MAINPID", str(pid)))
        assert subprocess.run(reload).returncode == 0
        root.wait_for_log("need to reload filtering services, reloading...")
        assert squid.get(url)[0] == 200
    finally:
        squid.close()
        origin.close()

    # systemd stops a unit with SIGTERM.
    os.kill(pid, signal.SIGTERM)
    root.wait_for_exit(pid)
    assert root.log().splitlines()[-1].endswith("] [info] Halvetra is stopped")


def manage(root, unit):
    """Starts hvmgrd as its unit does (in the foreground, as the unit's user), then stops it."""
    assert (unit["Type"], unit["User"], unit["Group"]) == ("simple", "halvetra", "halvetra")
    command = shlex.split(unit["ExecStart"])
    assert command == [ROOT + "/bin/hvmgrd"]
    # A free REST port, so tests can run side by side.
    settings = root.p("etc/traffic/hvmgrd.json")
    data = json.loads(settings.read_text())
    data["rest_service"]["port"] = free_port()
    settings.write_text(json.dumps(data))
    proc = root.start(["/usr/bin/setpriv", "--reuid=halvetra", "--regid=halvetra", "--clear-groups", *command])
    root.wait_for_log("is started", name="hvmgrd.log", proc=proc)
    wait_for_handlers(proc.pid)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


@pytest.fixture(scope="module")
def package():
    """The Debian package of this build, made by CPack."""
    out = Path(tempfile.mkdtemp(prefix="hv-pkg-"))
    try:
        made = subprocess.run([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                              capture_output=True, text=True, timeout=600)
        assert made.returncode == 0, made.stdout + made.stderr
        debs = list(out.glob("halvetra_7.1.0.3141_*.deb"))
        assert len(debs) == 1, made.stdout
        yield debs[0]
    finally:
        shutil.rmtree(out, ignore_errors=True)


def test_package_installs_and_serves_squid(install_root, package):
    fields = {name: subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True,
                                   text=True, check=True).stdout.strip()
              for name in ("Package", "Version", "Depends")}
    assert (fields["Package"], fields["Version"]) == ("halvetra", "7.1.0.3141")
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    assert {"libicu72", "passwd"} <= set(depends), depends
    assert not [d for d in depends if d.endswith("-dev") or d in ("squid", "cmake", "g++")], depends

    unpacked = Path(tempfile.mkdtemp(prefix="hv-deb-"))
    try:
        subprocess.run(["dpkg-deb", "-x", str(package), str(unpacked)], check=True)
        subprocess.run(["dpkg-deb", "-e", str(package), str(unpacked / "DEBIAN")], check=True)
        scripts = sorted(p.name for p in (unpacked / "DEBIAN").iterdir() if p.name not in ("control", "md5sums"))
        assert scripts == ["postinst"], "no maintainer script may stop a running daemon"
        unit = unit_settings(unpacked / "lib/systemd/system/hvicapd.service")
        assert unit["Type"] == "forking" and unit["PIDFile"] == ROOT + "/var/run/hvicapd.pid"

        # What dpkg does: unpack the files, then run the postinst.
        empty(install_root)
        shutil.copytree(unpacked / "opt/halvetra", install_root.path, dirs_exist_ok=True, symlinks=True)
        postinst = str(unpacked / "DEBIAN/postinst")
        configured = install_root.run([postinst, "configure"])
        assert configured.returncode == 0, configured.stdout + configured.stderr
        assert "not started" in configured.stdout
        check_layout(install_root)
        assert not install_root.pid_file().exists(), "the postinst started nothing"

        serve_through_squid(install_root, unit)
        manage(install_root, unit_settings(unpacked / "lib/systemd/system/hvmgrd.service"))

        # An upgrade: the administrator's configuration stays as it is.
        settings = install_root.p("etc/trelvik/hvicap.json")
        mine = settings.read_text().replace('"icap_threads": 4', '"icap_threads": 2')
        settings.write_text(mine)
        shutil.rmtree(install_root.p("etc/trelvik/policies/Sales"))
        assert install_root.run([postinst, "configure", "7.1.0.3141"]).returncode == 0
        assert settings.read_text() == mine
        assert not install_root.p("etc/trelvik/policies/Sales").exists()
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)


def test_cmake_install_lays_out_the_root(install_root):
    empty(install_root)
    for component in ("hvicapd", "layout"):
        # The systemd component writes outside the root and is left out here.
        done = install_root.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", ROOT, "--component", component],
                                timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
    check_layout(install_root)
    unit = unit_settings(BUILD_DIR / "packaging" / "hvicapd.service")
    serve_through_squid(install_root, unit)
