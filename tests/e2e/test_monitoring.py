"""hvmgrd's event intake end to end: requests through a real Squid reach
hvicapd, which writes them as event files; hvmgrd turns them into access-log
lines (and, with Debian's rsyslog, system-log lines). A broken event file is
set aside in var/monitor/bad while the rest flow."""
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import (BIN_DIR, PRODUCT_ACCOUNT, configure_hvicapd, require, start_hvicapd, wait_for_handlers,
                      wait_until, write_manager_settings)
from peers import Origin, Squid

LOG = "hvmgrd.log"
RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
# "[date time +hhmm ZONE]" then the other 23 fields, blank-separated.
LINE = re.compile(r"\[(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) ([+-]\d{4}) (\S+)\] (.*)\n")


def as_product_account(*argv):
    return ["/usr/bin/setpriv", f"--reuid={PRODUCT_ACCOUNT}", f"--regid={PRODUCT_ACCOUNT}", "--clear-groups",
            str(BIN_DIR / argv[0]), *argv[1:]]


def monitor_settings(root, settings):
    root.write("etc/traffic/monitor.json", json.dumps(settings))
    # The scheduler reads the report jobs beside them.
    root.write("etc/traffic/reports.json", json.dumps({"jobs": []}))


def start_manager(root, env=None):
    proc = root.start(as_product_account("hvmgrd"), env=env)
    root.wait_for_log("Vorquell Halvetra Manager 7.1.0.3141 (amd64, ubuntu18) is started", name=LOG, proc=proc)
    wait_for_handlers(proc.pid)
    return proc


def stop_manager(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0


def fields(line):
    """The 24 fields of an access-log line: the time field, then 23 more."""
    match = LINE.fullmatch(line)
    assert match, line
    rest = match[5].split(" ")
    assert len(rest) == 23, line
    return [match[1] + " " + match[2] + " " + match[3] + " " + match[4]] + rest


def access_lines(root):
    try:
        text = root.p("var/log/access.log").read_text()
    except FileNotFoundError:
        return []
    return text.splitlines(keepends=True)


def test_traffic_through_squid_and_hvicapd_becomes_access_log_lines(install_root):
    port = configure_hvicapd(install_root)
    # The sample's settings with the access log on for every module, paths and queries.
    settings = json.loads(install_root.p("etc/traffic/monitor.json").read_text())
    settings["accesslog"] = {**settings["realtime"], "store_path": True, "store_query": True}
    # The persistent store in var/db/monitor.sqlite, its tables made by the database tool.
    settings["persistent"] = {**settings.get("persistent", {}), "active": "sqlite3", "store_path": True}
    monitor_settings(install_root, settings)
    created = install_root.run(["database", "-db", "sqlite", "-create"])
    assert created.returncode == 0, created.stderr
    install_root.chown_var()
    start_hvicapd(install_root, port)
    manager = start_manager(install_root)
    broken = install_root.write("var/monitor/broken.monitor", '{"events": [{"iid": 1.5}]}')
    os.chown(broken, *(lambda pw: (pw.pw_uid, pw.pw_gid))(__import__("pwd").getpwnam(PRODUCT_ACCOUNT)))

    origin = Origin()
    squid = Squid(port)
    base = f"http://127.0.0.1:{origin.port}"
    urls = [f"{base}/news/today.html?x=1&y=two", f"{base}/images/a%20b.png", f"{base}/"]
    try:
        for url in urls:
            status, _ = squid.get(url, {"Referer": f"{base}/from/here?secret=1", "User-Agent": "e2e agent/1.0"})
            assert status == 200, squid.diagnostics()
    finally:
        squid.close()
        origin.close()

    lines = wait_until(lambda: (lambda got: got if len(got) >= len(urls) else None)(access_lines(install_root)),
                       what="the access-log lines")
    assert len(lines) == len(urls), lines
    by_url = {fields(line)[22]: fields(line) for line in lines}
    assert sorted(by_url) == sorted(urls), lines
    for url in urls:
        f = by_url[url]
        assert re.fullmatch(r"\d+", f[1]) and re.fullmatch(r"\d+/\d+ms", f[2]), f
        assert f[5] == "adult+,categories+,custom-,adblock+,file+,privacy+,http+"
        assert f[6] == ""  # no category
        assert f[7] == "request"
        assert f[8:14] == ["127.0.0.1", "-", "default", "-", "e2e_agent/1.0", "default"], f  # member and policy "default"
        assert f[14:19] == ["headers", "pass", "clean", "-", "-"], f  # decided on the headers step
        assert f[20:22] == ["GET", "-"]
        # The referer never carries its query.
        assert f[23] == f"{base}/from/here"

    install_root.wait_for_file("var/monitor/bad/broken.monitor")
    log = install_root.log(LOG)
    assert ("[monitoring] [WARNING] Moved the broken event file '/opt/halvetra/var/monitor/broken.monitor' to "
            "'/opt/halvetra/var/monitor/bad/broken.monitor'") in log
    assert "[monitoring] [WARNING] Error reading the file '/opt/halvetra/var/monitor/broken.monitor' " in log
    # Each file was read once, stored by the persistent stage and then removed.
    wait_until(lambda: not [n for n in os.listdir(install_root.p("var/monitor")) if n.endswith((".monitor", ".p"))],
               what="the event files stored and removed")
    with sqlite3.connect(install_root.p("var/db/monitor.sqlite")) as db:
        # Plain requests of the clean module are not kept as events, but their users are.
        assert ("127.0.0.1",) in db.execute("SELECT value FROM monitor_userip").fetchall()

    stop_manager(manager)
    info = install_root.p("var/log/access.log").stat()
    assert stat.S_IMODE(info.st_mode) == 0o640
    assert info.st_uid == __import__("pwd").getpwnam(PRODUCT_ACCOUNT).pw_uid
    assert "[monitoring] [INFO] Monitoring controller stopped" in install_root.log(LOG)

    # A new run appends and does not read the taken files again.
    manager = start_manager(install_root)
    install_root.run(as_product_account("monitor_event_writer", "/opt/halvetra/var/monitor", "1", "2", "2"))
    wait_until(lambda: len(access_lines(install_root)) == len(urls) + 2, what="two more lines")
    assert access_lines(install_root)[:len(urls)] == lines
    stop_manager(manager)


def test_an_update_interval_below_one_second_ends_the_daemon(install_root):
    write_manager_settings(install_root, squid_port=None)
    monitor_settings(install_root, {"update_interval": 0})
    result = install_root.run(as_product_account("hvmgrd"))
    assert result.returncode == 1
    assert ("[hvmgrd] [ERROR] Cannot create modules: update_interval in /opt/halvetra/etc/traffic/monitor.json "
            "must be at least 1 second, not 0") in install_root.log(LOG)


class Rsyslog:
    """Debian's rsyslogd on a private socket, writing what it gets to a file."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="hv-rsyslog-"))
        os.chmod(self.dir, 0o755)
        self.socket = self.dir / "log.sock"
        self.messages = self.dir / "messages"
        conf = self.dir / "rsyslog.conf"
        conf.write_text(f"""
global(workDirectory="{self.dir}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{self.socket}" RateLimit.Interval="0")
template(name="hv" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\\n")
*.* action(type="omfile" file="{self.messages}" template="hv")
""")
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", str(conf), "-i", str(self.dir / "rsyslogd.pid")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: self.socket.exists() or self.proc.poll() is not None, what="rsyslog's socket")
            assert self.proc.poll() is None, self.proc.stdout.read()
            os.chmod(self.socket, 0o666)  # hvmgrd runs as the product account
        except BaseException:
            self.close()
            raise

    def lines(self):
        try:
            return self.messages.read_text().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def rsyslog():
    require(os.path.exists(RSYSLOGD), "rsyslogd (Debian package rsyslog)")
    daemon = Rsyslog()
    yield daemon
    daemon.close()


def test_syslog_lines_reach_rsyslog_as_the_daemons_own(install_root, rsyslog):
    write_manager_settings(install_root, squid_port=None)
    monitor_settings(install_root, {
        "update_interval": 1,
        "syslog": {"enable": True, "store_categories": True, "store_path": True},
        "accesslog": {"enable": True, "store_categories": True, "store_path": True, "store_query": True},
    })
    result = install_root.run(as_product_account("monitor_event_writer", "/opt/halvetra/var/monitor", "2", "3"))
    assert result.returncode == 0, result.stderr
    # Events of a module that no section keeps (adblock) reach neither output.
    install_root.run(as_product_account("monitor_event_writer", "/opt/halvetra/var/monitor", "1", "4", "4"))
    manager = start_manager(install_root, env={**os.environ, "HV_SYSLOG_SOCKET": str(rsyslog.socket)})

    got = wait_until(lambda: (lambda lines: lines if len(lines) >= 6 else None)(rsyslog.lines()),
                     what="six syslog lines")
    stop_manager(manager)
    assert len(got) == 6, got
    access = access_lines(install_root)
    assert len(access) == 6
    pattern = re.compile(r"daemon\.info halvetra\[(\d+)\]: (\[.*)")
    seen = set()
    for line in got:
        match = pattern.fullmatch(line)
        assert match, line
        f = fields(match[2] + "\n")
        iid = int(f[1])
        seen.add(iid)
        host = f"www{iid % 7}.example.co.uk"
        # Path without query in the system log; the access log has both.
        assert f[22:] == [f"http://{host}/page/{iid}", f"http://{host}/"], line
        assert f[9] == f"user_{iid % 5}" and f[16] == "categories"
        assert any(a.endswith(f" http://{host}/page/{iid}?n={iid} http://{host}/\n") for a in access)
    assert seen == {1, 2, 3, 4, 5, 6}
