"""The install step without a package: `cmake --install` laid out in a
private root bound on /opt/halvetra, hvicapd started through its unit's
command in daemon mode, a private Squid configured with the README's lines,
a page fetched and one blocked, a reload and a stop, then hvmgrd serving the
blocked page's event. The Debian package is installed by dpkg in
test_package."""
import grp
import json
import os
import pwd
import re
import shlex
import signal
import stat
import subprocess
import urllib.request

from conftest import (BUILD_DIR, CMAKE, INSTALL_ROOT, SOURCE_DIR, empty, free_port, port_open, unit_settings,
                      wait_for_handlers, wait_until)
from peers import Origin, Squid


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
    assert os.access(root.p("bin/report"), os.X_OK)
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
    assert command[0] == INSTALL_ROOT + "/bin/hvicapd" and "--foreground" not in command
    started = root.run(command)
    # The start command returns once the daemon has built its services.
    assert (started.returncode, started.stderr) == (0, "")
    pid_file = root.p(os.path.relpath(unit["PIDFile"], INSTALL_ROOT))
    pid = int(pid_file.read_text())
    root.daemon_pids.append(pid)
    assert port_open(port)

    origin = Origin()
    hosts = root.write("squid_hosts", "127.0.0.1 casino.example\n")
    squid = Squid(port, reqmod=False, respmod=False,
                  extra_lines=[l.replace(":1344/", f":{port}/") for l in readme_squid_lines()] +
                  [f"hosts_file {hosts}"])
    try:
        url = f"http://127.0.0.1:{origin.port}/index.html"
        status, body = squid.get(url)
        assert (status, body) == (200, b"hello from origin\n"), squid.diagnostics()
        assert [r["path"] for r in origin.received] == ["/index.html"]
        # The installed sample filters: its default policy blocks gambling,
        # and the blocked request never reaches the origin.
        status, body = squid.get(f"http://casino.example:{origin.port}/win")
        assert status == 403, (status, body[:300], squid.diagnostics())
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
    assert command == [INSTALL_ROOT + "/bin/hvmgrd"]
    # A free REST port, so tests can run side by side.
    settings = root.p("etc/traffic/hvmgrd.json")
    data = json.loads(settings.read_text())
    data["rest_service"]["port"] = free_port()
    settings.write_text(json.dumps(data))
    proc = root.start(["/usr/bin/setpriv", "--reuid=halvetra", "--regid=halvetra", "--clear-groups", *command])
    root.wait_for_log("is started", name="hvmgrd.log", proc=proc)
    wait_for_handlers(proc.pid)
    # hvmgrd takes the event hvicapd wrote of the blocked page and serves it.
    url = f"http://127.0.0.1:{data['rest_service']['port']}/monitoring/analytics/icap/getlastitems?limit=100"

    def blocked_event():
        with urllib.request.urlopen(url, timeout=10) as answer:
            return [e for e in json.loads(answer.read()) if "casino.example" in json.dumps(e)]
    events = wait_until(blocked_event, what="the blocked page's event in hvmgrd")
    assert events[0]["verdict"] != "pass", events
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


def test_cmake_install_lays_out_the_root(install_root):
    empty(install_root)
    for component in ("hvicapd", "layout"):
        # The systemd component writes outside the root and is left out here.
        done = install_root.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", INSTALL_ROOT,
                                 "--component", component],
                                timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
    check_layout(install_root)
    unit = unit_settings(BUILD_DIR / "packaging" / "hvicapd.service")
    serve_through_squid(install_root, unit)
    manage(install_root, unit_settings(BUILD_DIR / "packaging" / "hvmgrd.service"))
