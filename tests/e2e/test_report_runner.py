"""The report runner end to end: event files of a known stream go through
hvmgrd into its persistent store (SQLite or MariaDB), `report` makes the day,
hour, category and policy reports from it, and the files must equal the
expected files that tests/fixtures/reports/make_fixture.py computed from the
events alone. Every registered template against its kept files, which must
add up to the fixture's own sums. Squid's reports from a real Squid's log. Also
through the REST API, with a broken store, and with the notice by mail to a
real SMTP server on loopback."""
import datetime
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import (BIN_DIR, FIXTURES_DIR, PRODUCT_ACCOUNT, SOURCE_DIR, free_port, port_open, require,
                      wait_for_handlers, wait_until, write_manager_settings)
from peers import MariaDb

LOG = "hvmgrd.log"
GOLDEN = FIXTURES_DIR / "reports" / "golden"
MAKE_FIXTURE = FIXTURES_DIR / "reports" / "make_fixture.py"
RANGE = {"timeframe_type": "from_to", "timeframe_from": "2024-03-01", "timeframe_to": "2024-03-03"}
INCLUDE = {"include_users": ["alice", "carol", "nobody"], "include_domains": ["beta.org", "gamma.net", "nowhere.com"]}
# Job name, template, parameters, expected files (under GOLDEN) and the template's folder.
JOBS = [
    ("days", "icap-dates-by-bandwidth", RANGE, "overall", "icap-dates"),
    ("days-specific", "icap-dates-detailed-by-bandwidth", {**RANGE, **INCLUDE}, "specific", "icap-dates"),
    ("hours", "icap-hours-by-bandwidth", RANGE, "overall", "icap-hours"),
    ("hours-specific", "icap-hours-detailed-by-bandwidth", {**RANGE, **INCLUDE}, "specific", "icap-hours"),
]
# The category and policy jobs: name, template, parameters, the list's and the drill-down's ordering field,
# and the template's folder. Their expected files (GOLDEN/items/<name>) carry names for the store's ids.
ITEM_JOBS = [
    ("categories", "icap-categories-top-by-requests", RANGE, ("hits", "hits"), "icap-categories"),
    ("categories-specific", "icap-categories-detailed", {**RANGE, **INCLUDE}, ("size", "size"), "icap-categories"),
    ("policies", "icap-policies-top-by-bandwidth", RANGE, ("size", "size"), "icap-policies"),
]
# Names that the store never saw narrow the report to nothing.
UNKNOWN_JOB = ("categories-unknown", "icap-categories-detailed",
               {**RANGE, "include_users": ["nobody"], "include_domains": ["beta.org"]})
UTC = dict(os.environ, TZ="UTC")


def as_product_account(*argv):
    return ["/usr/bin/setpriv", f"--reuid={PRODUCT_ACCOUNT}", f"--regid={PRODUCT_ACCOUNT}", "--clear-groups",
            str(BIN_DIR / argv[0]), *argv[1:]]


def reports_json(extra_jobs=(), smtp=None):
    jobs = [{"name": name, "template": template, "params": params} for name, template, params, _, _ in JOBS]
    jobs += [{"name": name, "template": template, "params": params} for name, template, params, _, _ in ITEM_JOBS]
    jobs.append(dict(zip(("name", "template", "params"), UNKNOWN_JOB)))
    return json.dumps({"smtp_user": smtp or {}, "jobs": jobs + list(extra_jobs)})


def persistent_settings(backend, mariadb=None, database=None):
    persistent = {"enable": True, "active": backend, "store_categories": True, "store_path": True}
    if backend == "mysql":
        persistent["mysql"] = {"host": "127.0.0.1", "port": mariadb.port, "user": "hv", "protocol": "tcp",
                               "password": MariaDb.password, "name": database}
    return {"update_interval": 1, "persistent": persistent}


def start_manager(root, port):
    write_manager_settings(root, port)
    proc = root.start(as_product_account("hvmgrd"), env=UTC)
    root.wait_for_log("is started", name=LOG, proc=proc)
    wait_for_handlers(proc.pid)
    return proc


def fill_store(root, backend, mariadb=None, stream="events", database=None):
    """The fixture's events (or the "people-events" stream) through hvmgrd into the persistent store."""
    database = database or (mariadb.database() if mariadb else None)
    settings = persistent_settings(backend, mariadb, database)
    root.write("etc/traffic/monitor.json", json.dumps(settings), mode=0o640)
    shutil.chown(root.p("etc/traffic/monitor.json"), group=PRODUCT_ACCOUNT)
    root.write("etc/traffic/reports.json", reports_json())
    created = root.run(["database", "-db", "sqlite" if backend == "sqlite3" else "mysql", "-create"])
    assert created.returncode == 0, created.stdout + created.stderr
    subprocess.run([sys.executable, str(MAKE_FIXTURE), stream, str(root.p("var/monitor"))], check=True)
    root.chown_var()
    port = free_port()
    proc = start_manager(root, port)
    wait_until(lambda: not [n for n in os.listdir(root.p("var/monitor")) if n.endswith((".monitor", ".p"))],
               timeout=60, what="the event files stored")
    return proc, port


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def assert_same_tree(made, expected):
    """Every expected file is there with the same bytes, and nothing else."""
    made_files = sorted(str(p.relative_to(made)) for p in made.rglob("*") if p.is_file())
    expected_files = sorted(str(p.relative_to(expected)) for p in expected.rglob("*") if p.is_file())
    assert made_files == expected_files
    for name in expected_files:
        assert (made / name).read_text() == (expected / name).read_text(), name
        assert stat.S_IMODE((made / name).stat().st_mode) == 0o644, name
    for folder in [made, *(p for p in made.rglob("*") if p.is_dir())]:
        assert stat.S_IMODE(folder.stat().st_mode) == 0o755, folder


def id_names(root, mariadb, database):
    """The store's ids to names, by the kind of id a report file holds."""
    tables = {"category": "monitor_categories", "policy": "monitor_policy", "user": "monitor_username",
              "ip": "monitor_userip", "tld": "monitor_tld"}
    if mariadb:
        rows = {kind: mariadb.query(database, f"SELECT id, value FROM {table}") for kind, table in tables.items()}
    else:
        with sqlite3.connect(root.p("var/db/monitor.sqlite")) as db:
            rows = {kind: db.execute(f"SELECT id, value FROM {table}").fetchall() for kind, table in tables.items()}
    names = {kind: {int(i): (v.decode() if isinstance(v, bytes) else v) for i, v in found}
             for kind, found in rows.items()}
    names["category"][0] = "-"  # the row of the hosts without a category
    return names


def assert_same_items(made, expected, names, item, orders):
    """A category or policy tree equals the expected one once its ids are read as names; rows that tie on
    the ordering may stand in either order."""
    list_key, by = orders
    seen = []
    for path in made.rglob("*"):
        relative = path.relative_to(made)
        if path.is_dir():
            assert stat.S_IMODE(path.stat().st_mode) == 0o755, path
            continue
        assert stat.S_IMODE(path.stat().st_mode) == 0o644, path
        parts = list(relative.parts)
        if len(parts) > 1:
            parts[0] = names[item][int(parts[0])]
        if len(parts) > 3:
            parts[2] = names["user"][int(parts[2])]
        if len(parts) > 5:
            parts[4] = names["tld"][int(parts[4])]
        name = "/".join(parts)
        seen.append(name)
        kind = {1: item}.get(len(parts)) or {"detailed.json": item, "users.json": "user", "ips.json": "ip",
                                             "domains.json": "tld"}.get(parts[-1])
        value = json.loads(path.read_text())
        want = json.loads((expected / name).read_text())
        rows = value if isinstance(value, list) else [value]
        for row in rows:
            if kind and "id" in row:
                row["id"] = names[kind][row["id"]]
        if isinstance(value, list):
            key = {"hours.json": "hour", "days.json": "date"}.get(parts[-1]) or (list_key if len(parts) == 1 else by)
            descending = key not in ("hour", "date")
            keys = [row[key] for row in value]
            assert keys == sorted(keys, reverse=descending), name
            dumped = sorted(json.dumps(row) for row in value)
            assert dumped == sorted(json.dumps(row) for row in want), name
        else:
            assert value == want and list(value) == list(want), name
    kept = [str(p.relative_to(expected)) for p in expected.rglob("*") if p.is_file()]
    assert sorted(seen) == sorted(kept)


@pytest.fixture(scope="module")
def mariadb():
    server = MariaDb()
    yield server
    server.close()


@pytest.mark.parametrize("backend", ["sqlite3", "mysql"])
def test_reports_equal_the_expected_files(install_root, backend, request):
    server = request.getfixturevalue("mariadb") if backend == "mysql" else None
    database = server.database() if server else None
    proc, _ = fill_store(install_root, backend, server, database=database)
    stop(proc)

    def run_job(name):
        directory = f"/opt/halvetra/var/reports/{name}"
        install_root.p(f"var/reports/{name}/data").mkdir(parents=True)
        # Files are 0644 whatever the umask of the account.
        result = install_root.run(["/bin/sh", "-c", 'umask 0 && exec "$@"', "sh", str(BIN_DIR / "report"),
                                   f"-id={name}", f"-directory={directory}"], env=UTC)
        assert result.returncode == 0, result.stderr
        assert "Total hits '" in result.stderr
        assert install_root.p(f"var/reports/{name}/data/progress").read_text() == "100"
        return result

    for name, template, _, expected, folder in JOBS:
        result = run_job(name)
        assert_same_tree(install_root.p(f"var/reports/{name}/{folder}"), GOLDEN / expected / folder)
    if backend == "mysql":
        assert MariaDb.password not in result.stderr
    names = id_names(install_root, server, database)
    for name, template, _, orders, folder in ITEM_JOBS:
        run_job(name)
        assert_same_items(install_root.p(f"var/reports/{name}/{folder}"), GOLDEN / "items" / name / folder, names,
                          "category" if folder == "icap-categories" else "policy", orders)
    result = run_job(UNKNOWN_JOB[0])
    assert "None of the specified users were found in the database, report will be empty." in result.stderr
    made = install_root.p(f"var/reports/{UNKNOWN_JOB[0]}/icap-categories")
    assert [p.name for p in made.iterdir()] == ["categories.json"]
    assert (made / "categories.json").read_text() == "[]"


def listing(port):
    result = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/reporting/reports"],
                            capture_output=True, text=True, check=True)
    return {report["name"]: report for report in json.loads(result.stdout)}


def start_job(port, name):
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             f"http://127.0.0.1:{port}/reporting/reports/new?id={name}"],
                            capture_output=True, text=True, check=True)
    assert result.stdout == "200"


def test_a_job_started_through_the_rest_api_finishes_and_is_listed(install_root):
    shutil.copy(BIN_DIR / "report", install_root.p("bin/report"))
    proc, port = fill_store(install_root, "sqlite3")
    wait_until(lambda: port_open(port), what="hvmgrd's REST port")
    start_job(port, "days")
    report = wait_until(lambda: (r := listing(port).get("days")) and (r["progress"] == 100 or r["failed"]) and r,
                        timeout=60, what="the report to finish")
    assert (report["progress"], report["failed"], report["template"]) == (100, "", "icap-dates-by-bandwidth")
    assert_same_tree(install_root.p("var/reports/days/icap-dates"), GOLDEN / "overall" / "icap-dates")
    stop(proc)


def test_a_broken_store_fails_every_kind_of_report_with_the_reason(install_root):
    shutil.copy(BIN_DIR / "report", install_root.p("bin/report"))
    install_root.write("etc/traffic/monitor.json", json.dumps(persistent_settings("sqlite3")))
    install_root.write("etc/traffic/reports.json", reports_json(
        [{"name": "users", "template": "squid-top-domains", "params": RANGE}]))
    # A store without tables: the runner must not make one of its own either.
    install_root.write("var/db/monitor.sqlite", b"")
    install_root.chown_var()
    port = free_port()
    proc = start_manager(install_root, port)
    wait_until(lambda: port_open(port), what="hvmgrd's REST port")
    start_job(port, "days")
    start_job(port, "users")
    failed = wait_until(lambda: (lambda r: r if all(r.get(n, {}).get("failed") for n in ("days", "users")) else None)(
        listing(port)), timeout=60, what="both runs to fail")
    assert failed["days"]["failed"].startswith("exit status 1"), failed["days"]["failed"]
    assert "Error loading day list 'no such table: monitor_event'" in failed["days"]["failed"]
    assert "no such table: squid_monitor_event" in failed["users"]["failed"], failed["users"]["failed"]
    assert install_root.p("var/db/monitor.sqlite").stat().st_size == 0
    stop(proc)


def test_a_finished_report_is_mailed_and_a_dead_server_fails_nothing(install_root, tmp_path):
    require(subprocess.run([sys.executable, "-c", "import aiosmtpd"]).returncode == 0,
            "python3-aiosmtpd (Debian package)")
    smtp_port = free_port()
    spool = tmp_path / "mail.json"
    server = subprocess.Popen([sys.executable, str(FIXTURES_DIR / "reports" / "smtp_sink.py"), str(smtp_port),
                               str(spool), "mailer@example.org", "mail-s3cret"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_open(smtp_port) or server.poll() is not None, what="the SMTP server")
        assert server.poll() is None, server.stdout.read()
        proc, _ = fill_store(install_root, "sqlite3")
        stop(proc)
        smtp = {"authentication_required": True, "username": "mailer@example.org", "password": "mail-s3cret",
                "smtp_server": "127.0.0.1", "port": smtp_port}
        mailed = {"name": "mailed", "template": "icap-hours-by-bandwidth", "params": RANGE,
                  "email": "boss@example.org ,;ops@example.org"}
        install_root.write("etc/traffic/reports.json", reports_json([mailed], smtp))
        result = install_root.run(["report", "-id=mailed", "-directory=/opt/halvetra/var/reports/mailed", "-verbose"],
                                  env=UTC)
        assert result.returncode == 0, result.stderr
        message = wait_until(lambda: spool.exists() and json.loads(spool.read_text()), what="the mail")
        assert message["from"] == "<mailer@example.org>" or message["from"] == "mailer@example.org"
        assert message["to"] == ["boss@example.org", "ops@example.org"]
        assert "Subject: Report 'mailed' is ready" in message["data"]
        assert "/opt/halvetra/var/reports/mailed" in message["data"]
        assert "mail-s3cret" not in result.stderr
    finally:
        server.terminate()
        server.wait(timeout=10)

    # With the server gone the report is still made; the failure is logged.
    result = install_root.run(["report", "-id=mailed", "-directory=/opt/halvetra/var/reports/mailed"], env=UTC)
    assert result.returncode == 0, result.stderr
    assert "Cannot send the report 'mailed' by mail: '" in result.stderr
    assert "mail-s3cret" not in result.stderr


def make_certificates(folder):
    """A private CA (as the system's CA bundle) and a certificate for 127.0.0.1 it signed."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "ca.key", "-out",
            folder / "ca.pem", "-days", "2", "-subj", "/CN=report test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "smtp.key", "-out", folder / "smtp.csr",
            "-subj", "/CN=127.0.0.1")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", folder / "smtp.csr", "-CA", folder / "ca.pem", "-CAkey", folder / "ca.key",
            "-CAcreateserial", "-out", folder / "smtp.pem", "-days", "2", "-extfile", folder / "san.ext")


def test_the_notice_goes_over_starttls_when_the_server_offers_it(install_root, tmp_path):
    require(subprocess.run([sys.executable, "-c", "import aiosmtpd"]).returncode == 0,
            "python3-aiosmtpd (Debian package)")
    make_certificates(tmp_path)
    smtp_port = free_port()
    spool = tmp_path / "mail.json"
    # The server takes neither the login nor the message before STARTTLS.
    server = subprocess.Popen([sys.executable, str(FIXTURES_DIR / "reports" / "smtp_sink.py"), str(smtp_port),
                               str(spool), "mailer@example.org", "mail-s3cret", str(tmp_path / "smtp.pem"),
                               str(tmp_path / "smtp.key")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_open(smtp_port) or server.poll() is not None, what="the SMTP server")
        assert server.poll() is None, server.stdout.read()
        install_root.write("etc/traffic/monitor.json", json.dumps(persistent_settings("sqlite3")))
        created = install_root.run(["database", "-db", "sqlite", "-create"])
        assert created.returncode == 0, created.stderr
        smtp = {"authentication_required": True, "username": "mailer@example.org", "password": "mail-s3cret",
                "smtp_server": "127.0.0.1", "port": smtp_port}
        mailed = {"name": "mailed", "template": "icap-hours-by-bandwidth", "params": RANGE,
                  "email": "boss@example.org"}
        install_root.write("etc/traffic/reports.json", reports_json([mailed], smtp))
        # The private CA stands in for the system's CA bundle, in this test's mount namespace only.
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        script = f'mount --bind "{tmp_path / "ca.pem"}" {bundle} && mount --bind "$0" /opt/halvetra && exec "$@"'
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                                 str(install_root.path), str(BIN_DIR / "report"), "-id=mailed",
                                 "-directory=/opt/halvetra/var/reports/mailed"],
                                capture_output=True, text=True, env=UTC, timeout=60)
        assert result.returncode == 0, result.stderr
        assert "Report 'mailed' sent to 1 recipient(s)" in result.stderr, result.stderr
        message = wait_until(lambda: spool.exists() and json.loads(spool.read_text()), what="the mail")
        assert message["to"] == ["boss@example.org"]
    finally:
        server.terminate()
        server.wait(timeout=10)


def test_the_expected_files_are_those_the_fixture_computes(tmp_path):
    subprocess.run([sys.executable, str(MAKE_FIXTURE), "golden", str(tmp_path)], check=True)
    for kind in ("overall", "specific", "people", "items"):
        made = sorted(str(p.relative_to(tmp_path / kind)) for p in (tmp_path / kind).rglob("*") if p.is_file())
        kept = sorted(str(p.relative_to(GOLDEN / kind)) for p in (GOLDEN / kind).rglob("*") if p.is_file())
        assert made == kept
        for name in kept:
            assert (tmp_path / kind / name).read_text() == (GOLDEN / kind / name).read_text(), name


# The second stream: one template of each type of the domain, user, address,
# search-term and video reports. Ids in the files become the names they
# stand for before the comparison, and lists are compared as their ordering
# defines them: entries that tie on the ordering's key may come in any order.
ALICE = {**RANGE, "include_users": ["alice"]}
BY_SIZE = {"*": "size", "hours.json": "hour", "days.json": "date"}
PEOPLE_JOBS = [
    ("domains-overall", "icap-domains-top-by-bandwidth", RANGE, "icap-domains", BY_SIZE),
    ("domains-specific", "icap-domains-detailed", ALICE, "icap-domains", BY_SIZE),
    ("users-overall", "icap-users-top-by-bandwidth", RANGE, "icap-users", BY_SIZE),
    # Ordered by domains: users and their addresses by distinct domains (not written in the address
    # list), categories by name, domains and URLs by requests.
    ("users-specific", "icap-users-detailed-by-domains", ALICE, "icap-users",
     {"users.json": "domains", "ips.json": None, "categories.json": "value", "domains.json": "hits",
      "urls.json": "hits", "hours.json": "hour", "days.json": "date"}),
    ("ips-overall", "icap-ips-top-by-bandwidth", RANGE, "icap-ips", BY_SIZE),
    ("ips-specific", "icap-ips-detailed-by-domains", ALICE, "icap-ips", BY_SIZE),
    ("search-terms", "icap-users-search-queries", RANGE, "icap-users-search-queries", {}),
    ("videos", "icap-users-youtube", RANGE, "icap-users-youtube", {"*": None}),
]
# Which kind of id a file's records carry: by the report's folder, the depth
# below it and the file's name.
ENTRY_KIND = {"icap-domains": "tld", "icap-users": "user", "icap-ips": "ip"}
OTHER_KIND = {("icap-domains", "users.json"): "user", ("icap-domains", "ips.json"): "ip",
              ("icap-users", "ips.json"): "ip", ("icap-users", "domains.json"): "tld",
              ("icap-ips", "users.json"): "user", ("icap-ips", "domains.json"): "tld"}
SUB_KIND = {"users": "user", "domains": "tld"}


def store_names(root, backend, server=None, database=None):
    """Id to name of the domains, users and addresses in the store."""
    tables = {"tld": "monitor_tld", "user": "monitor_username", "ip": "monitor_userip"}
    names = {}
    for kind, table in tables.items():
        if backend == "sqlite3":
            import sqlite3
            with sqlite3.connect(str(root.p("var/db/monitor.sqlite"))) as db:
                rows = db.execute(f"SELECT id, value FROM {table}").fetchall()
        else:
            from peers import MARIADB_CLIENT
            out = subprocess.run([MARIADB_CLIENT, "--no-defaults", f"--socket={server.dir}/socket", "-uroot", "-N",
                                  "-B", "-e", f"SELECT id, value FROM {database}.{table}"],
                                 capture_output=True, text=True, check=True).stdout
            rows = [line.split("\t", 1) for line in out.splitlines()]
        names[kind] = {str(i): v for i, v in rows}
    return names


def canonical(tree, folder, names, keys):
    """relative path -> value, with ids as names and tied entries in a fixed order."""
    out = {}
    for path in sorted(p for p in tree.rglob("*") if p.is_file()):
        parts = list(path.relative_to(tree).parts)
        kind = None
        if len(parts) == 1 and folder in ENTRY_KIND:
            kind = ENTRY_KIND[folder]
        elif len(parts) == 2 and folder in ENTRY_KIND:
            kind = ENTRY_KIND[folder] if parts[1] == "detailed.json" else OTHER_KIND.get((folder, parts[1]))
        if len(parts) > 1 and folder in ENTRY_KIND:
            parts[0] = names[ENTRY_KIND[folder]][parts[0]]
        if len(parts) > 3:
            parts[2] = names[SUB_KIND[parts[1]]][parts[2]]
        value = json.loads(path.read_text(encoding="utf-8"))

        def rename(record):
            if kind and isinstance(record, dict) and record.get("id"):
                record["id"] = names[kind][str(record["id"])]
            return record
        value = [rename(r) for r in value] if isinstance(value, list) else rename(value)
        out["/".join(parts)] = in_order(value, parts[-1], folder, keys)
    return out


def in_order(value, name, folder, keys):
    """A list with its entries of one ordering key sorted among themselves."""
    text = lambda r: json.dumps(r, sort_keys=True)
    if isinstance(value, list) and folder in ENTRY_KIND:
        key = keys.get(name, keys.get("*"))
        if key is None:
            return sorted(value, key=text)
        runs, order = {}, []
        for r in value:
            if r[key] not in runs:
                order.append(r[key])
            runs.setdefault(r[key], []).append(r)
        return [r for k in order for r in sorted(runs[k], key=text)]
    if folder == "icap-users-search-queries":
        return sorted(({"name": u["name"], "queries": sorted(u["queries"])} for u in value),
                      key=lambda u: u["name"])
    return value


def golden_tree(name, folder, keys):
    base = GOLDEN / "people" / name / folder
    return {str(p.relative_to(base)): in_order(json.loads(p.read_text(encoding="utf-8")), p.name, folder, keys)
            for p in sorted(base.rglob("*")) if p.is_file()}


def run_in_namespace_with_ca(root, ca, *argv):
    """`report` with a private CA as the system's CA bundle, in this run's mount namespace only."""
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    script = f'mount --bind "{ca}" {bundle} && mount --bind "$0" /opt/halvetra && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                           str(root.path), str(BIN_DIR / "report"), *argv],
                          capture_output=True, text=True, env=UTC, timeout=120)


def start_video_site(tmp_path, latency_ms=0):
    make_certificates(tmp_path)
    port = free_port()
    site = subprocess.Popen([sys.executable, str(FIXTURES_DIR / "reports" / "video_site.py"), str(port),
                             str(tmp_path / "smtp.pem"), str(tmp_path / "smtp.key"), str(latency_ms)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wait_until(lambda: port_open(port) or site.poll() is not None, what="the video site")
    assert site.poll() is None, site.stdout.read()
    return site, port


@pytest.mark.parametrize("backend", ["sqlite3", "mysql"])
def test_people_reports_equal_the_expected_files(install_root, backend, request, tmp_path):
    server = request.getfixturevalue("mariadb") if backend == "mysql" else None
    proc, _ = fill_store(install_root, backend, server, stream="people-events")
    stop(proc)
    database = f"monitor{server.count}" if server else None
    names = store_names(install_root, backend, server, database)
    site, site_port = start_video_site(tmp_path)
    try:
        jobs = [{"name": n, "template": t, "params": p} for n, t, p, _, _ in PEOPLE_JOBS]
        install_root.write("etc/traffic/reports.json", json.dumps(
            {"jobs": jobs, "video_site": f"https://127.0.0.1:{site_port}"}))
        for name, template, _, folder, keys in PEOPLE_JOBS:
            install_root.p(f"var/reports/{name}/data").mkdir(parents=True)
            started = time.monotonic()
            result = run_in_namespace_with_ca(install_root, tmp_path / "ca.pem", f"-id={name}",
                                              f"-directory=/opt/halvetra/var/reports/{name}")
            assert result.returncode == 0, (template, result.stderr)
            if name == "videos":
                # The slow page ends at the 10 s limit; the other pages do not wait for it.
                assert time.monotonic() - started < 25
                assert "Title not found for url: https://127.0.0.1:%d/watch?v=missing03" % site_port in result.stderr
            made = install_root.p(f"var/reports/{name}/{folder}")
            assert install_root.p(f"var/reports/{name}/data/progress").read_text() == "100", template
            assert canonical(made, folder, names, keys) == golden_tree(name, folder, keys), template
    finally:
        site.terminate()
        site.wait(timeout=10)

    if backend == "sqlite3":
        # A site that refuses the connection: every title unavailable, at once.
        install_root.write("etc/traffic/reports.json", json.dumps(
            {"jobs": [{"name": "refused", "template": "icap-users-youtube", "params": RANGE}],
             "video_site": f"https://127.0.0.1:{free_port()}"}))
        install_root.p("var/reports/refused/data").mkdir(parents=True)
        started = time.monotonic()
        result = run_in_namespace_with_ca(install_root, tmp_path / "ca.pem", "-id=refused",
                                          "-directory=/opt/halvetra/var/reports/refused")
        assert result.returncode == 0, result.stderr
        assert time.monotonic() - started < 10
        users = json.loads(install_root.p("var/reports/refused/icap-users-youtube/users.json").read_text())
        assert {v["title"] for u in users for v in u["videos"]} == {"<Unavailable>"}
        assert "Response from youtube is null" in result.stderr


# Squid's own access log: a private Squid (log in its own folder) in front of
# hvicapd, users by basic authentication, one host denied by a Squid ACL.
SQUID_SITES = ("alpha.test", "beta.test", "gamma.test", "denied.test")
SQUID_USERS = {"alice": "alice-pw", "bob": "bob-pw"}


def squid_log_lines(folder):
    """The native lines of access.log and its rotated files, read by the test itself."""
    lines = []
    for name in sorted(os.listdir(folder)):
        if name == "access.log" or name.startswith("access.log."):
            lines += [line.split() for line in (Path(folder) / name).read_text().splitlines() if line.strip()]
    return lines


def squid_expected(lines):
    """Per user, per domain and per hour sums of the lines, denied ones apart; the users of the pages the
    origin forbade."""
    users, domains, per_domain, denied, forbidden, hours = {}, {}, {}, {}, {}, {}
    for f in lines:
        elapsed, code, size, url, user = int(f[1]), f[3].split("/")[0], int(f[4]), f[6], f[7]
        status, stamp = int(f[3].split("/")[1]), int(f[0].split(".")[0])
        if "://" in url:
            host = url.split("://", 1)[1].split("/", 1)[0].split("@")[-1].split(":", 1)[0].lower()
        else:  # CONNECT's host:port, or a mark of Squid's such as error:transaction-end-before-headers
            host = url.rsplit(":", 1)[0].lower() if url.rsplit(":", 1)[-1].isdigit() else None
        if code == "TCP_DENIED":
            hits, total = denied.get(user, (0, 0))
            denied[user] = (hits + 1, total + size)
            continue
        hits, total, duration = users.get(user, (0, 0, 0))
        users[user] = (hits + 1, total + size, duration + elapsed)
        if status == 403:
            hits, total, duration = forbidden.get(user, (0, 0, 0))
            forbidden[user] = (hits + 1, total + size, duration + elapsed)
        hour = (stamp // 86400, stamp % 86400 // 3600)
        total, duration, hosts, people = hours.get(hour, (0, 0, set(), set()))
        hours[hour] = (total + size, duration + elapsed, hosts | {host}, people | {user})
        if host is None:  # no host: never among the top domains
            continue
        total, duration = domains.get(host, (0, 0))
        domains[host] = (total + size, duration + elapsed)
        per_domain.setdefault(host, {}).setdefault(user, 0)
        per_domain[host][user] += size
    hours = {hour: (total, duration, len(hosts), len(people))
             for hour, (total, duration, hosts, people) in hours.items()}
    return users, domains, per_domain, denied, forbidden, hours


def squid_report_jobs(log_folder):
    today = datetime.datetime.now(datetime.timezone.utc).date()
    recent = {"timeframe_type": "from_to", "timeframe_from": str(today - datetime.timedelta(days=1)),
              "timeframe_to": str(today + datetime.timedelta(days=1))}
    limits = {"squid_log_directory": str(log_folder)}
    return [{"name": name, "template": template, "params": recent, "limits": limits}
            for name, template in (("squid-users", "squid-user-activities"), ("squid-domains", "squid-top-domains"),
                                   ("squid-denied", "squid-denied-requests"), ("squid-hours", "squid-bandwidth"),
                                   ("squid-forbidden", "squid-unauthenticated-requests"))]


class ForbiddingOrigin:
    """Squid's origin: a page for every path, but 403 for those under /forbidden."""

    def __init__(self):
        from peers import HttpOrigin, send_page

        def answer(request):
            if not request.path.startswith("/forbidden"):
                return send_page(request, b"hello from origin\n")
            body = b"forbidden\n"
            request.send_response(403)
            request.send_header("Content-Type", "text/plain")
            request.send_header("Content-Length", str(len(body)))
            request.end_headers()
            request.wfile.write(body)
        self.origin = HttpOrigin(answer)
        self.port = self.origin.port

    def close(self):
        self.origin.close()


def wait_for_report(port, name):
    return wait_until(lambda: (r := listing(port).get(name)) and (r["progress"] == 100 or r["failed"]) and r,
                      timeout=120, what=f"the report {name} to finish")


def test_squid_reports_from_squids_own_access_log(install_root, tmp_path):
    from peers import SQUID, Squid
    from conftest import configure_hvicapd as configure, start_hvicapd as start_icap, stop_hvicapd as stop_icap

    shutil.copy(BIN_DIR / "report", install_root.p("bin/report"))
    icap_port = configure(install_root)
    icap_pid = start_icap(install_root, icap_port)
    origin = ForbiddingOrigin()
    # Read by Squid's helper under Squid's own account.
    passwords = install_root.p("squid_passwd")
    passwords.write_text("".join(
        f"{user}:" + subprocess.run(["openssl", "passwd", "-apr1", pw], capture_output=True, text=True,
                                    check=True).stdout for user, pw in SQUID_USERS.items()))
    passwords.chmod(0o644)
    hosts = install_root.write("squid_hosts", "".join(f"127.0.0.1 {site}\n" for site in SQUID_SITES))
    squid = Squid(icap_port, extra_lines=[f"hosts_file {hosts}", "logfile_rotate 2"], access_lines=[
        f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwords}",
        "auth_param basic children 2",
        "acl users proxy_auth REQUIRED",
        "acl denied dstdomain denied.test",
        "http_access deny !users",
        "http_access deny denied"])
    try:
        def traffic(requests):
            before = len(squid_log_lines(squid.dir))
            for user, site, path in requests:
                result = squid.curl(f"http://{site}:{origin.port}{path}", "-U", f"{user}:{SQUID_USERS[user]}")
                assert result.returncode == 0, result.stderr
            wait_until(lambda: len(squid_log_lines(squid.dir)) >= before + len(requests), timeout=30,
                       what="Squid's access log")

        traffic([("alice", "alpha.test", "/a"), ("alice", "alpha.test", "/b"), ("alice", "beta.test", "/"),
                 ("bob", "alpha.test", "/c"), ("bob", "gamma.test", "/"), ("bob", "denied.test", "/x"),
                 ("alice", "denied.test", "/y"), ("bob", "denied.test", "/z"),
                 ("alice", "beta.test", "/forbidden/1"), ("alice", "gamma.test", "/forbidden/2"),
                 ("bob", "denied.test", "/forbidden/3")])

        install_root.write("etc/traffic/monitor.json", json.dumps(persistent_settings("sqlite3")))
        install_root.write("etc/traffic/reports.json", json.dumps({"jobs": squid_report_jobs(squid.dir)}))
        created = install_root.run(["database", "-db", "sqlite", "-create"])
        assert created.returncode == 0, created.stderr
        install_root.chown_var()

        # Without the group of Squid's logs the job fails with the reason.
        port = free_port()
        proc = start_manager(install_root, port)
        wait_until(lambda: port_open(port), what="hvmgrd's REST port")
        start_job(port, "squid-users")
        failed = wait_for_report(port, "squid-users")["failed"]
        assert "Cannot read Squid's access log" in failed and "Permission denied" in failed, failed
        stop(proc)
        shutil.rmtree(install_root.p("var/reports/squid-users"))

        # As installed: the product account in Squid's log group.
        argv = [a if a != "--clear-groups" else "--init-groups" for a in as_product_account("hvmgrd")]
        proc = install_root.start(argv, env=UTC)
        install_root.wait_for_log("is started", name=LOG, proc=proc)
        wait_until(lambda: port_open(port), what="hvmgrd's REST port")

        def check_reports():
            users, domains, per_domain, denied, forbidden, hours = squid_expected(squid_log_lines(squid.dir))
            for name in ("squid-users", "squid-domains", "squid-denied", "squid-hours", "squid-forbidden"):
                # A fresh folder, so the listing shows this run and not the last one.
                shutil.rmtree(install_root.p(f"var/reports/{name}"), ignore_errors=True)
                start_job(port, name)
                report = wait_for_report(port, name)
                assert (report["progress"], report["failed"]) == (100, ""), report
            made = {u["value"]: (u["hits"], u["size"], u["duration"]) for u in json.loads(
                install_root.p("var/reports/squid-users/squid-activities/users/users.json").read_text())}
            assert made == users
            for folder in install_root.p("var/reports/squid-users/squid-activities/users").iterdir():
                if folder.is_dir():
                    detailed = folder / "detailed"
                    assert stat.S_IMODE(detailed.stat().st_mode) == 0o644
                    for line in detailed.read_text().splitlines():
                        domain = json.loads(line)["domain"]
                        assert domain["hits"] == len(json.loads(line)["records"])
            made = {d["value"]: (d["size"], d["duration"]) for d in json.loads(
                install_root.p("var/reports/squid-domains/squid-top-domains/domains/domains.json").read_text())}
            assert made == domains
            for folder in install_root.p("var/reports/squid-domains/squid-top-domains/domains").iterdir():
                if folder.is_dir():
                    line = json.loads((folder / "detailed").read_text())
                    assert {u["value"]: u["size"] for u in line["records"]} == per_domain[line["domain"]["value"]]
            made = {u["value"]: (u["hits"], u["size"]) for u in json.loads(
                install_root.p("var/reports/squid-denied/squid-activities/users/users.json").read_text())}
            assert made == denied
            assert set(made) == {"alice", "bob"}
            made = {u["value"]: (u["hits"], u["size"], u["duration"]) for u in json.loads(
                install_root.p("var/reports/squid-forbidden/squid-activities/users/users.json").read_text())}
            # The pages the origin forbade, not those Squid denied itself.
            assert made == forbidden and set(made) == {"alice"}
            made = {(h["day"], h["hour"]): (h["size"], h["duration"], h["domains"], h["users"]) for h in json.loads(
                install_root.p("var/reports/squid-hours/squid-bandwidth/bandwidth/bandwidth.json").read_text())}
            assert made == hours

        def stored():
            with sqlite3.connect(install_root.p("var/db/monitor.sqlite")) as db:
                return db.execute("SELECT COUNT(*) FROM squid_monitor_event").fetchone()[0]

        check_reports()
        assert stored() == len(squid_log_lines(squid.dir)), "each line once, however many runs"

        # Squid rotates its log: the old lines stay stored once, the new ones come in.
        subprocess.run([SQUID, "-f", str(squid.dir / "squid.conf"), "-k", "rotate"], check=True, timeout=30)
        wait_until(lambda: (squid.dir / "access.log.0").exists(), what="the rotated log")
        traffic([("bob", "beta.test", "/after"), ("alice", "gamma.test", "/after"), ("bob", "denied.test", "/w")])
        check_reports()
        assert stored() == len(squid_log_lines(squid.dir))
        stop(proc)
    finally:
        squid.close()
        origin.close()
        stop_icap(install_root, icap_pid)


# Every registered template on one store: the second stream through hvmgrd,
# the fixture's Squid log through the runner's own import. The files must
# equal, byte for byte, those kept under GOLDEN/templates/<template name>;
# the test below checks that those add up to what the fixture's events give.
# To take new files after a deliberate change of the output, run with
# HV_RECORD_TEMPLATE_GOLDEN=1 and read the difference before committing it.
REGISTRY = SOURCE_DIR / "src" / "modules" / "reporting" / "src" / "templates" / "registry.cpp"
TEMPLATE_GOLDEN = GOLDEN / "templates"


def registered_templates():
    """(name, folder) of every template, read from the registry's table."""
    text = REGISTRY.read_text()
    table = text[text.index("templateTable()"):]
    return re.findall(r'\{"((?:icap|squid)-[a-z-]+)",\s*"([a-z-]+)",', table)


def template_params(name):
    """A detailed template narrows to one user; the others take the whole period."""
    return ALICE if "-detailed" in name else RANGE


def tree_bytes(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_every_template_gives_its_golden_files(install_root, tmp_path):
    templates = registered_templates()
    assert len(templates) == 49 and len({n for n, _ in templates}) == 49, templates
    proc, _ = fill_store(install_root, "sqlite3", stream="people-events")
    stop(proc)
    squid_log = tmp_path / "squid-log"
    squid_log.mkdir()
    subprocess.run([sys.executable, str(MAKE_FIXTURE), "squid-log", str(squid_log)], check=True)
    site, site_port = start_video_site(tmp_path)
    record = os.environ.get("HV_RECORD_TEMPLATE_GOLDEN") == "1"
    try:
        jobs = [{"name": n, "template": n, "params": template_params(n),
                 "limits": {"squid_log_directory": str(squid_log)}} for n, _ in templates]
        install_root.write("etc/traffic/reports.json", json.dumps(
            {"jobs": jobs, "video_site": f"https://127.0.0.1:{site_port}"}))
        for name, folder in templates:
            install_root.p(f"var/reports/{name}/data").mkdir(parents=True)
            result = run_in_namespace_with_ca(install_root, tmp_path / "ca.pem", f"-id={name}",
                                              f"-directory=/opt/halvetra/var/reports/{name}")
            assert result.returncode == 0, (name, result.stderr)
            assert install_root.p(f"var/reports/{name}/data/progress").read_text() == "100", name
            if name == "squid-bandwidth":  # the first Squid job imports the log, the others nothing again
                lines = sum(len(f.read_text().splitlines()) for f in squid_log.iterdir())
                assert f"Imported {lines - 2} line(s) of Squid's access log from 2 file(s)" in result.stderr
                assert "Skipped 2 line(s) of Squid's access log" in result.stderr, result.stderr
            elif name.startswith("squid-"):
                assert "Imported 0 line(s)" in result.stderr, result.stderr
            made = tree_bytes(install_root.p(f"var/reports/{name}/{folder}"))
            golden = TEMPLATE_GOLDEN / name
            if record:
                shutil.rmtree(golden, ignore_errors=True)
                for relative, data in made.items():
                    (golden / relative).parent.mkdir(parents=True, exist_ok=True)
                    (golden / relative).write_bytes(data)
            kept = tree_bytes(golden)
            assert sorted(made) == sorted(kept), name
            for relative in kept:
                assert made[relative] == kept[relative], f"{name}/{relative}"
    finally:
        site.terminate()
        site.wait(timeout=10)
    assert sorted(p.name for p in TEMPLATE_GOLDEN.iterdir()) == sorted(n for n, _ in templates)


# The ordering field of each word a template name ends in. Not so: the two
# crossed names of the unproductive domains, read the way they have always
# been, and the detailed address lists, which go by bandwidth whatever the
# name says.
ORDER_FIELD = {"bandwidth": "size", "requests": "hits", "users": "users", "ips": "ips", "domains": "domains"}
CROSSED = {"icap-domains-top-unproductive-by-users": "hits", "icap-domains-top-unproductive-by-requests": "users",
           "icap-ips-detailed-by-domains": "size", "icap-ips-detailed-blocked-by-domains": "size",
           "icap-ips-detailed-unproductive-by-domains": "size"}


def test_the_template_golden_files_add_up_to_the_fixture():
    """The kept files agree with sums the fixture computes from its events and its Squid log, so that
    recording new ones cannot enshrine a wrong report."""
    sys.path.insert(0, str(MAKE_FIXTURE.parent))
    import make_fixture as fx
    period = [e for e in fx.people_events() if fx.START <= fx.day_of(e) <= fx.END]
    key_of = {"icap-domains": fx.site_of, "icap-users": fx.USER, "icap-ips": fx.IP, "icap-policies": fx.POLICY,
              "icap-dates": fx.day_of, "icap-hours": fx.hour_of}
    list_file = {"icap-domains": "domains.json", "icap-users": "users.json", "icap-ips": "ips.json",
                 "icap-policies": "policies.json", "icap-categories": "categories.json", "icap-dates": "days.json",
                 "icap-hours": "hours.json"}
    people = fx.people_reports()
    squid = fx.squid_totals()

    def read(name, relative):
        return json.loads((TEMPLATE_GOLDEN / name / relative).read_text(encoding="utf-8"))

    checked = set()
    for name, folder in registered_templates():
        if name.startswith("squid-"):
            continue
        chosen = [e for e in period if "-detailed" not in name or e["user_name"] == "alice"]
        if "-blocked-" in name:
            chosen = [e for e in chosen if fx.offensive(e)]
        if "-unproductive-" in name:
            chosen = [e for e in chosen if e["categories"] & 2]
        if folder == "icap-users-search-queries":
            # Users and their terms come in no defined order.
            assert in_order(read(name, "users.json"), "users.json", folder, {}) == people["search-terms"][0][1]
        elif folder == "icap-users-youtube":
            assert read(name, "users.json") == people["videos"][0][1], name
        else:
            rows = read(name, list_file[folder])
            if folder == "icap-categories":
                want = {c["value"]: (c["hits"], c["size"]) for c in fx.categories(chosen, fx.own(chosen))}
                key = "value"
            else:
                want = {k: fx.own(g) for k, g in fx.group_by(chosen, key_of[folder])}
                key = {"icap-dates": "date", "icap-hours": "hour"}.get(folder, "value")
            assert {r[key]: (r["hits"], r["size"]) for r in rows} == want, name
            if folder != "icap-categories":
                offensive = {k: sum(fx.offensive(e) for e in g) for k, g in fx.group_by(chosen, key_of[folder])}
                assert {r[key]: r["offensive"] for r in rows} == offensive, name
            if folder not in ("icap-dates", "icap-hours"):
                word = name.rsplit("-by-", 1)[1] if "-by-" in name else "bandwidth"
                field = CROSSED.get(name) or ORDER_FIELD[word]
                values = [r[field] for r in rows]
                assert values == sorted(values, reverse=True), (name, field)
                # Each entry's folder repeats the entry and splits its hits over its hours, days and lists
                # (an event counts in each of its categories).
                for row in rows:
                    entry = TEMPLATE_GOLDEN / name / str(row["id"])
                    assert json.loads((entry / "detailed.json").read_text(encoding="utf-8")) == row, name
                    for part in (p for p in entry.glob("*.json") if p.name != "detailed.json"):
                        hits = sum(r["hits"] for r in json.loads(part.read_text(encoding="utf-8")))
                        assert hits >= row["hits"] if part.name == "categories.json" else hits == row["hits"], part
        checked.add(name)

    users = lambda name: {u["value"]: (u["hits"], u["size"], u["duration"])
                          for u in read(name, "users/users.json")}
    for name in ("squid-user-activities", "squid-unauthenticated-requests", "squid-denied-requests"):
        assert users(name) == squid[name], name
        # Each user's file lines: one per domain, its hits the number of its records.
        for detailed in (TEMPLATE_GOLDEN / name / "users").glob("*/detailed"):
            for line in detailed.read_text().splitlines():
                entry = json.loads(line)
                assert entry["domain"]["hits"] == len(entry["records"])
                assert entry["domain"]["size"] == sum(r["size"] for r in entry["records"])
                assert all(fx.SQUID_START <= r["timestamp"] <= fx.SQUID_END for r in entry["records"])
        checked.add(name)
    domains, per_domain = squid["squid-top-domains"]
    listed = read("squid-top-domains", "domains/domains.json")
    assert {d["value"]: (d["size"], d["duration"]) for d in listed} == domains
    for detailed in (TEMPLATE_GOLDEN / "squid-top-domains" / "domains").glob("*/detailed"):
        entry = json.loads(detailed.read_text())
        assert {u["value"]: u["size"] for u in entry["records"]} == per_domain[entry["domain"]["value"]]
    checked.add("squid-top-domains")
    hours = {(h["day"], h["hour"]): (h["size"], h["duration"], h["domains"], h["users"])
             for h in read("squid-bandwidth", "bandwidth/bandwidth.json")}
    assert hours == squid["squid-bandwidth"]
    checked.add("squid-bandwidth")
    assert checked == {n for n, _ in registered_templates()}
