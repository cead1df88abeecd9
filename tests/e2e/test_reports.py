"""Report jobs through hvmgrd's REST API: the listing, the start of a job, the
runner's progress and failure, the per-job lock and refused names, with curl
against the daemon running as the product account and a stand-in runner."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import BIN_DIR, FIXTURES_DIR, PRODUCT_ACCOUNT, free_port, port_open, wait_until, write_manager_settings

LOG = "hvmgrd.log"
RANGE = {"timeframe_type": "from_to", "timeframe_from": "2024-03-01", "timeframe_to": "2024-03-05"}
JOBS = {"smtp_user": {"password": "smtp-secret"}, "jobs": [
    {"name": "daily", "template": "top-domains", "params": RANGE,
     "schedule": {"min": "30", "Hour": "2", "dom": "*", "month": "*", "dow": "*", "type": "manual"}},
    {"name": "Weekly report", "template": "squid-user-activity", "params": RANGE},
    {"name": "broken", "template": "top-users", "params": {"timeframe_type": "from_to"}},
    {"name": "../escape", "template": "top-users", "params": RANGE},
]}


def curl(port, target):
    """(status, headers by lower-case name, body) of a GET."""
    result = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", f"http://127.0.0.1:{port}{target}"],
                            capture_output=True, check=True)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode()


def listing(port):
    status, headers, body = curl(port, "/reporting/reports")
    assert status == 200, body
    return {report["name"]: report for report in json.loads(body)}


@pytest.fixture
def manager(install_root):
    port = free_port()
    root = install_root
    write_manager_settings(root, port, monitor={"update_interval": 1}, reports=JOBS)
    shutil.copy(FIXTURES_DIR / "report_runner" / "standin.sh", root.p("bin/report"))
    os.chmod(root.p("bin/report"), 0o755)
    env = dict(os.environ, STANDIN_PROGRESS="42", STANDIN_WAIT_FOR="/opt/halvetra/var/release")
    proc = root.start(["/usr/bin/setpriv", f"--reuid={PRODUCT_ACCOUNT}", f"--regid={PRODUCT_ACCOUNT}",
                       "--clear-groups", str(BIN_DIR / "hvmgrd")], env=env)
    root.wait_for_log("is started", name=LOG, proc=proc)
    wait_until(lambda: port_open(port), what="hvmgrd's REST port")
    root.rest_port = port
    yield root
    release(root)


def release(root):
    """Lets the stand-in runner end."""
    root.p("var/release").write_text("")


def test_listing_starts_empty_and_makes_the_report_folder(manager):
    assert not manager.p("var/reports").exists()
    status, headers, body = curl(manager.rest_port, "/reporting/reports")
    assert (status, body) == (200, "[]")
    assert headers["content-type"] == "application/json"
    assert headers["cache-control"] == "no-cache"
    assert manager.p("var/reports").is_dir()
    assert "smtp-secret" not in manager.log(LOG)


def test_start_runs_the_runner_and_lists_its_progress(manager):
    status, headers, body = curl(manager.rest_port, "/reporting/reports/new?id=daily")
    assert (status, body) == (200, "")
    assert headers["cache-control"] == "no-cache"
    data = manager.p("var/reports/daily/data")
    wait_until(lambda: (data / "args").exists(), what="the runner")
    assert (data / "args").read_text() == "-id=daily\n-directory=/opt/halvetra/var/reports/daily\n"
    assert (data / "meta.json").stat().st_uid == manager.p("var").stat().st_uid, "run as the product account"

    # A second start while the first runs is refused.
    status, headers, body = curl(manager.rest_port, "/reporting/reports/new?id=daily")
    assert (status, body) == (500, "Report 'daily' is already running\n")
    assert headers["content-type"] == "text/plain; charset=utf-8"

    release(manager)
    report = wait_until(lambda: (r := listing(manager.rest_port).get("daily")) and r["progress"] == 42 and r,
                        what="the runner's progress in the listing")
    assert (report["progress"], report["failed"]) == (42, "")
    assert (report["start"], report["end"], report["template"]) == ("2024-03-01", "2024-03-05", "top-domains")
    assert report["job"]["schedule"]["Hour"] == "2"
    wait_until(lambda: curl(manager.rest_port, "/reporting/reports/new?id=daily")[0] == 200,
               what="the lock to be released")


@pytest.mark.parametrize("query", ["id=Weekly+report", "id%3DWeekly%20report", "id%3DWeekly+report"])
def test_name_with_a_blank_arrives_unchanged(manager, query):
    release(manager)
    status, _, body = curl(manager.rest_port, "/reporting/reports/new?" + query)
    assert (status, body) == (200, "")
    args = manager.p("var/reports/Weekly report/data/args")
    wait_until(args.exists, what="the runner")
    # Squid-based templates run directly as the product account, never through sudo.
    assert args.read_text().splitlines()[0] == "-id=Weekly report"


def test_failed_run_records_status_and_output(manager):
    release(manager)
    manager.write("bin/report", "#!/bin/sh\necho 'cannot read /var/log/squid/access.log' >&2\nexit 2\n", mode=0o755)
    assert curl(manager.rest_port, "/reporting/reports/new?id=daily")[0] == 200
    failed = wait_until(lambda: listing(manager.rest_port).get("daily", {}).get("failed"), what="data/failed")
    assert failed == "exit status 2cannot read /var/log/squid/access.log\n"


@pytest.mark.parametrize("target, answer", [
    ("/reporting/reports/new?id=nope", "Unknown job name 'nope'"),
    ("/reporting/reports/new", "Unknown job name ''"),
    ("/reporting/reports/new?id=..%2Fescape", "Invalid job name '../escape'"),
    ("/reporting/reports/new?id=broken",
     "Cannot identify start and end time for the report 'Cannot deserialize from_to interval.'"),
    ("/reporting/reports/new?id=%zz", 'invalid URL escape "%zz"'),
])
def test_refused_starts(manager, target, answer):
    status, headers, body = curl(manager.rest_port, target)
    assert (status, body) == (500, answer + "\n")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert not manager.p("var/escape").exists()
    assert not manager.p("var/reports/nope").exists()
