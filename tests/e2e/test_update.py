"""update against a stand-in definitions server on loopback (HTTPS with a
test CA that stands in for the system's roots inside the test's mount
namespace): a fresh install fills every set and hvicapd reloads onto them,
a second run is up to date, -force installs again with a backup, a wrong
checksum leaves that set untouched, hostile archives and indexes change
nothing outside the download folder, a run killed between the two renames
is mended by the next, telemetry goes only where allowed, and the run lock,
the settings and the exit statuses."""
import fcntl
import grp
import gzip
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import (BIN_DIR, BUILD_DIR, CMAKE, FIXTURES_DIR, INSTALL_ROOT, SOURCE_DIR, configure_hvicapd, empty,
                      free_port, port_open, start_hvicapd, stop_hvicapd, unit_settings, wait_until)
from definitions_server import SETS, DefinitionsServer, LoopbackCA, index_xml, zip_bytes
from peers import raw_exchange

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
USER_AGENT = "Vorquell Halvetra Web Filter/7.1.0.3141/amd64 (linux-ubuntu18;%s)"
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
SUCCESS = ["SUCCESS:", "SUCCESS: Updater completed successfully!", "SUCCESS:"]
RELOADED = "filtering services reloaded successfully, new configuration applied."


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return LoopbackCA(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def server(ca):
    s = DefinitionsServer(ca)
    yield s
    s.close()


def sample_files(name):
    """The files of the sample set `name`, {relative name: bytes}."""
    folder = FIXTURES_DIR / "spool_sample" / name
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def publish_all(server, creation_date, changes=None):
    """Every set from the sample definitions, each with `changes[set]` merged in."""
    published = {}
    for name in SETS:
        files = sample_files(name)
        files.update((changes or {}).get(name, {}))
        server.publish(name, files, creation_date)
        published[name] = files
    return published


def prepare(root, server, verifier="exit 0", real_validators=False):
    """Validators in bin and the server settings in etc/node. Stand-ins for
    verifier and categories unless `real_validators`: then the built ones,
    with the domain lists the package ships."""
    if real_validators:
        for name in ("verifier", "categories"):
            assert (BIN_DIR / name).exists(), f"{name} is not built"
            os.symlink(BIN_DIR / name, root.p(f"bin/{name}"))
        for name in ("categories_yes.txt", "categories_no.txt"):
            shutil.copy(SOURCE_DIR / "packaging" / name, root.p(f"bin/{name}"))
    else:
        root.write("bin/verifier", f"#!/bin/sh\n{verifier}\n", 0o755)
        root.write("bin/categories", "#!/bin/sh\nexit 0\n", 0o755)
        root.write("bin/categories_yes.txt", "www.example.org\nnews.example\n")
        root.write("bin/categories_no.txt", "nothing.example\n")
    hashcheck = BIN_DIR / "hashcheck"
    if hashcheck.exists():
        os.symlink(hashcheck, root.p("bin/hash_validator"))
    else:
        root.write("bin/hash_validator", "#!/bin/sh\nexit 0\n", 0o755)
    root.write("etc/node/definitions_server.json",
               json.dumps({"host": server.host, "credential": server.token}), 0o640)


def run_update(root, ca, *args, env=None, timeout=120, stamped=True, program=None, account=None):
    """update in the root's mount namespace, where the test CA is the system's
    trust store; `account` runs it as that user with its groups."""
    script = ('mount --bind "$1" ' + INSTALL_ROOT + ' && mount --bind "$2" ' + SYSTEM_ROOTS +
              ' && shift 2 && exec "$@"')
    user = ["setpriv", f"--reuid={account}", f"--regid={account}", "--init-groups"] if account else []
    command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
               str(root.path), str(ca.bundle), *user, program or str(BIN_DIR / "update"), *args]
    environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    environment.update(env or {})
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=environment,
                            stdin=subprocess.DEVNULL)
    result.lines = []
    for line in result.stderr.splitlines() if stamped else []:
        m = LINE.match(line)
        assert m, f"line without its time stamp: {line!r}"
        result.lines.append(m.group(1))
    assert result.stdout == ""
    assert "test-token" not in result.stderr, "the credential was logged"
    return result


def installed(root, name):
    folder = root.p(f"var/spool/{name}")
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def spool_entries(root):
    return sorted(p.name for p in root.p("var/spool").iterdir())


def test_fresh_install_then_up_to_date_then_force(install_root, server, ca):
    prepare(install_root, server)
    published = publish_all(server, 1700000000)

    first = run_update(install_root, ca)
    assert first.returncode == 0, first.stderr
    assert first.lines[0] == "Welcome to Vorquell Halvetra Updater 7.1.0.3141 (amd64) for linux-ubuntu18 !"
    assert first.lines[-3:] == SUCCESS
    assert spool_entries(install_root) == sorted(SETS)
    for name in SETS:
        files = installed(install_root, name)
        assert files.pop("current.xml") == server.sets[name][0]
        assert files == published[name], name
    assert "Your product version is up-to-date." in first.lines
    assert first.lines.count("Need to update as existing subscriptions file is invaid") == 6
    # What every request carried, and what never shows in the output.
    assert {r["headers"]["authorization"] for r in server.requests} == {"Token test-token"}
    assert {r["headers"]["user-agent"] for r in server.requests} == {USER_AGENT % "0-0-0-0"}
    assert server.token not in first.stderr
    version = json.loads(install_root.p("var/log/halvetra.version").read_text())
    assert version["current"] == "7.1.0.3141"

    before = len(server.requests)
    second = run_update(install_root, ca)
    assert second.returncode == 10, second.stderr
    assert second.lines.count("Locally installed definition files are up-to-date, no need to update.") == 6
    assert second.lines.count("Definition files are up-to-date") == 6
    assert second.lines[-3:] == SUCCESS
    assert not any("/current/zip/" in r["path"] for r in server.requests[before:])
    for name in SETS:
        assert sorted(os.listdir(install_root.p(f"var/spool/{name}.download"))) == ["current.xml"]

    forced = run_update(install_root, ca, "-force")
    assert forced.returncode == 0, forced.stderr
    assert forced.lines.count("Need to update as 'force' flag is set") == 6
    assert spool_entries(install_root) == sorted(SETS + tuple(f"{n}.bak" for n in SETS))
    for name in SETS:
        assert installed(install_root, name) == {**published[name], "current.xml": server.sets[name][0]}


def test_update_reloads_hvicapd_onto_the_new_categories(install_root, server, ca):
    """A domain newly listed in the downloaded category database is blocked
    through hvicapd after its reload."""
    catdb_make = next(BUILD_DIR.rglob("catdb_make"), None)
    assert catdb_make is not None, "catdb_make is not built"
    port = configure_hvicapd(install_root)
    prepare(install_root, server)
    lines = (FIXTURES_DIR / "sample_spool" / "categories.txt").read_text() + "newcasino.example gambling\n"
    source = install_root.p("categories.txt")
    source.write_text(lines)
    database = install_root.p("definitions.dat")
    subprocess.run([str(catdb_make), str(source), str(database)], check=True, capture_output=True)
    publish_all(server, 1700000100, {"categories": {"definitions.dat": database.read_bytes()}})

    def reqmod(host):
        head = f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        return raw_exchange(port, b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
                            b"Connection: close\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(head) + head)

    pid = start_hvicapd(install_root, port)
    assert reqmod("newcasino.example").startswith(b"ICAP/1.0 204 ")
    assert b"403" in reqmod("casino.example").split(b"\r\n\r\n", 2)[1]

    result = run_update(install_root, ca)
    assert result.returncode == 0, result.stderr
    assert installed(install_root, "categories")["definitions.dat"] == database.read_bytes()
    os.kill(pid, signal.SIGHUP)
    install_root.wait_for_log(RELOADED)
    answer = reqmod("newcasino.example")
    assert answer.startswith(b"ICAP/1.0 200 OK"), answer[:200]
    assert answer.split(b"\r\n\r\n", 2)[1].startswith(b"HTTP/1.1 403"), answer[:400]
    stop_hvicapd(install_root, pid)


def test_wrong_checksum_leaves_that_set_untouched(install_root, server, ca):
    prepare(install_root, server)
    old = publish_all(server, 1700000000)
    assert run_update(install_root, ca).returncode == 0
    # The last set of the run has a file whose content is not what the index
    # says; the others change (the IWF list is republished as it was).
    changes = {name: {"extra.txt": f"new in {name}\n".encode()} for name in SETS if name != "iwf"}
    new = publish_all(server, 1700000200, changes)
    files = dict(new["ctiru"])
    server.publish("ctiru", files, 1700000200, checksums={"extra.txt": "0" * 32})

    result = run_update(install_root, ca)
    assert result.returncode == 50, result.stderr
    path = "/opt/halvetra/var/spool/ctiru.download/extra.txt"
    computed = __import__("hashlib").md5(b"new in ctiru\n").hexdigest().upper()
    assert result.lines[-3:] == ["ERROR:", f"ERROR: Updater failed, error: 'The file {path} checksum cannot be "
                                           f"validated '{'0' * 32}' != '{computed}''", "ERROR:"]
    for name in SETS[:-1]:
        assert installed(install_root, name) == {**new[name], "current.xml": server.sets[name][0]}, name
    ctiru = installed(install_root, "ctiru")
    ctiru.pop("current.xml")
    assert ctiru == old["ctiru"]
    assert not install_root.p("var/spool/ctiru.bak").exists()


def test_a_run_killed_between_the_renames_is_mended_by_the_next(install_root, server, ca):
    prepare(install_root, server)
    old = publish_all(server, 1700000000)
    assert run_update(install_root, ca).returncode == 0
    # As a run leaves it when it dies after moving the set aside: no set
    # folder, the previous set in the backup, the new one downloaded.
    spool = install_root.p("var/spool")
    os.rename(spool / "adblock", spool / "adblock.bak")
    (spool / "adblock.download").mkdir()
    (spool / "adblock.download" / "easylist.txt").write_text("half")
    new = publish_all(server, 1700000300, {"adblock": {"easylist.txt": b"||newly-listed.example^\n"}})

    result = run_update(install_root, ca)
    assert result.returncode == 0, result.stderr
    assert "Restoring definition files from /opt/halvetra/var/spool/adblock.bak into " \
           "/opt/halvetra/var/spool/adblock" in result.lines
    assert installed(install_root, "adblock") == {**new["adblock"], "current.xml": server.sets["adblock"][0]}
    backup = spool / "adblock.bak"
    assert (backup / "easylist.txt").read_bytes() == old["adblock"]["easylist.txt"]


def tree_outside(root, skip):
    """Every path under the root but `skip` (relative folders), with what it holds."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root.path):
        rel = Path(dirpath).relative_to(root.path).as_posix()
        dirnames[:] = [d for d in dirnames if f"{rel}/{d}".lstrip("./") not in skip]
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            key = f"{rel}/{name}".lstrip("./")
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_file():
                found[key] = ("file", path.read_bytes())
            else:
                found[key] = ("folder", stat.S_IMODE(path.stat().st_mode))
    return found


def link_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o120777 << 16
    return info, target


OUTSIDE = f"/tmp/hv-update-absolute-{os.getpid()}"
EASYLIST = b"||hostile-test.example^\n"


@pytest.mark.parametrize("label,entries,index_names,message", [
    ("climbs out", [("easylist.txt", EASYLIST), ("../x", b"evil")], None,
     "zip entry \"../x\" leaves the folder /opt/halvetra/var/spool/adblock.download"),
    ("climbs far out", [("../../../../etc/hv-evil", b"evil"), ("easylist.txt", EASYLIST)], None,
     "zip entry \"../../../../etc/hv-evil\" leaves the folder"),
    ("absolute name", [("easylist.txt", EASYLIST), (OUTSIDE, b"evil")], None,
     f"zip entry \"{OUTSIDE}\" is not listed in the index"),
    ("link to a system file", [link_entry("easylist.txt", b"/etc/passwd")], None,
     "/opt/halvetra/var/spool/adblock.download/easylist.txt checksum cannot be validated"),
    ("unlisted file", [("easylist.txt", EASYLIST), ("run.sh", b"#!/bin/sh\n")], None,
     "zip entry \"run.sh\" is not listed in the index"),
    ("its own index", [("easylist.txt", EASYLIST), ("current.xml", b"<Vorquell/>")], None,
     "zip entry \"current.xml\" is not listed in the index"),
    ("index name climbs out", [("easylist.txt", EASYLIST)], ["../evil.txt"],
     "definition name \"../evil.txt\" is not a path inside the set folder"),
    ("index name absolute", [("easylist.txt", EASYLIST)], ["/etc/hv-evil"],
     "definition name \"/etc/hv-evil\" is not a path inside the set folder"),
])
def test_hostile_archives_and_indexes_change_nothing_outside_the_download_folder(
        install_root, server, ca, label, entries, index_names, message):
    prepare(install_root, server)
    publish_all(server, 1700000000)
    assert run_update(install_root, ca).returncode == 0
    names = index_names or ["easylist.txt"]
    files = {name: EASYLIST for name in names}
    server.publish("adblock", files, 1700000400, archive=zip_bytes(entries))
    skip = {"var/spool/adblock.download", "var/log"}
    before = tree_outside(install_root, skip)

    result = run_update(install_root, ca)
    assert result.returncode == 50, label
    assert message in result.lines[-2], (label, result.lines[-2])
    assert tree_outside(install_root, skip) == before, label
    assert not os.path.lexists(OUTSIDE) and not os.path.lexists("/etc/hv-evil"), label
    for path in install_root.p("var/spool/adblock.download").rglob("*"):
        assert not path.is_symlink(), label


def test_a_failing_validator_installs_nothing(install_root, server, ca):
    prepare(install_root, server, verifier="exit 1")
    publish_all(server, 1700000000)
    result = run_update(install_root, ca)
    assert result.returncode == 50
    path = "/opt/halvetra/var/spool/adblock.download/easylist.txt"
    assert result.lines[-5:] == [f"Definition file {path} is NOT valid!",
                                 f"Cannot verify definition easylist.txt at {path} using engine...",
                                 "ERROR:", "ERROR: Updater failed, error: 'exit status 1'", "ERROR:"]
    assert spool_entries(install_root) == ["adblock.download"]
    assert not server.set_requests("privacy")


def make_database(root, lines):
    catdb_make = next(BUILD_DIR.rglob("catdb_make"), None)
    assert catdb_make is not None, "catdb_make is not built"
    source, database = root.p("lines.txt"), root.p("made.dat")
    source.write_text(lines)
    subprocess.run([str(catdb_make), str(source), str(database)], check=True, capture_output=True)
    return database.read_bytes()


WEB_PAGE = b"<html>\n<head><title>503 Service Unavailable</title></head>\n<body>Try later.</body>\n</html>\n"


@pytest.mark.parametrize("label,name,file,installed_before", [
    ("a web page as the ad-block list", "adblock", "easylist.txt", []),
    ("a category database without the must-know domains", "categories", "definitions.dat", ["adblock", "privacy"]),
])
def test_real_validators_install_the_sample_and_refuse_a_broken_set(install_root, server, ca, label, name, file,
                                                                     installed_before):
    prepare(install_root, server, real_validators=True)
    old = publish_all(server, 1700000000)
    first = run_update(install_root, ca)
    assert first.returncode == 0, first.stderr
    for set_name in SETS:
        assert installed(install_root, set_name) == {**old[set_name], "current.xml": server.sets[set_name][0]}
        assert f"Definition file /opt/halvetra/var/spool/{set_name}.download/{next(iter(old[set_name]))} is valid." \
            in first.lines, set_name

    bad = WEB_PAGE if name == "adblock" else make_database(install_root, "casino.example gambling\n")
    changes = {n: {"extra.txt": b"||new.example^\n"} for n in ("adblock", "privacy")}
    changes.setdefault(name, {})[file] = bad
    new = publish_all(server, 1700000500, changes)
    result = run_update(install_root, ca)
    assert result.returncode == 50, label
    path = f"/opt/halvetra/var/spool/{name}.download/{file}"
    assert result.lines[-5:] == [f"Definition file {path} is NOT valid!",
                                 f"Cannot verify definition {file} at {path} using engine...",
                                 "ERROR:", "ERROR: Updater failed, error: 'exit status 1'", "ERROR:"], label
    for set_name in installed_before:
        assert installed(install_root, set_name) == {**new[set_name], "current.xml": server.sets[set_name][0]}
    kept = installed(install_root, name)
    kept.pop("current.xml")
    assert kept == old[name], label


SHARING_ALL = {"upload_recategorization": True, "upload_telemetry_basic": True}
RECATEGORIZED = b'{"domains": {"shop.example": ["games"]}}\n'
NON_CATEGORIZED = b'["unknown.example", "other.example"]\n' * 50


@pytest.mark.parametrize("label,sharing,files,fail_first,uploaded,counters,line", [
    ("allowed", SHARING_ALL, True, False, ["recategorized_domains", "non_categorized"], "5-2-0-0", "Upload succeeded"),
    ("no sharing file", None, True, False, [], "0-0-0-0",
     "\tUpload non categorized and recategorized domains: false"),
    ("basic only", {"upload_telemetry_basic": True}, True, False, [], "5-2-0-0", "\tUpload basic telemetry: true"),
    ("domains only", {"upload_recategorization": True}, True, False, ["recategorized_domains", "non_categorized"],
     "0-0-0-0", "Upload succeeded"),
    ("first file missing", SHARING_ALL, False, False, [], "5-2-0-0",
     "Failed to open file /opt/halvetra/etc/trelvik/recategorized_domains.json for reading, cannot continue"),
    ("first upload refused", SHARING_ALL, True, True, ["recategorized_domains"], "5-2-0-0",
     "Warning: upload failed, error HTTP response code invalid (500 instead of 200)"),
])
def test_telemetry_goes_only_where_allowed(install_root, server, ca, tmp_path, label, sharing, files, fail_first,
                                           uploaded, counters, line):
    prepare(install_root, server)
    publish_all(server, 1700000000)
    if sharing is not None:
        install_root.write("etc/node/sharing.json", json.dumps(sharing))
    install_root.write("var/db/report.json", '{"hits": 5, "HOSTS": 2, "other": 9}')
    if files:
        install_root.write("etc/trelvik/recategorized_domains.json", RECATEGORIZED)
        install_root.write("var/db/non_categorized.json", NON_CATEGORIZED)
    if fail_first:
        server.answers["/halvetra/telemetry/v1/recategorized_domains/"] = (500, b"", [])
    temp = tmp_path / "temp"
    temp.mkdir()

    result = run_update(install_root, ca, env={"TMPDIR": str(temp)})
    assert result.returncode == 0, (label, result.stderr)
    assert line in result.lines, label
    assert {r["headers"]["user-agent"] for r in server.requests} == {USER_AGENT % counters}, label
    posted = [r["path"] for r in server.requests if r["method"] == "POST"]
    assert posted == [f"/halvetra/telemetry/v1/{name}/" for name in uploaded], label
    accepted = [u for u in server.uploads]
    expected = {"recategorized_domains": RECATEGORIZED, "non_categorized": NON_CATEGORIZED}
    assert [u["name"] for u in accepted] == ([] if fail_first else uploaded), label
    for upload in accepted:
        assert upload["field"] == "file" and upload["content_type"] == "application/octet-stream"
        assert re.fullmatch(r"halvetra_telemetry\w+", upload["filename"]), upload["filename"]
        assert upload["data"][:3] == b"\x1f\x8b\x08" and not upload["data"][3] & 0x08  # gzip, no file name
        assert gzip.decompress(upload["data"]) == expected[upload["name"]]
    assert list(temp.iterdir()) == [], "a packed copy was left behind"


def test_run_lock_settings_and_command_line(install_root, server, ca):
    prepare(install_root, server)
    publish_all(server, 1700000000)

    with open(install_root.p("var/run/update.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        busy = run_update(install_root, ca)
    assert busy.returncode == 75
    assert busy.lines[-1] == ("Another update is running (it holds /opt/halvetra/var/run/update.lock); "
                              "this run does nothing")
    assert server.requests == []

    for args in (["-bogus"], ["-h"]):
        bad = run_update(install_root, ca, *args, stamped=False)
        assert bad.returncode == 2 and "  -force\n    \tperform full update\n" in bad.stderr, args
    assert server.requests == []

    settings = install_root.p("etc/node/definitions_server.json")
    for text, message in (
            (None, "cannot read the definitions server settings: "),
            (json.dumps({"host": server.host}), "no definitions server credential (\"credential\") is set in "
                                                "/opt/halvetra/etc/node/definitions_server.json")):
        if text is None:
            settings.unlink()
        else:
            settings.write_text(text)
        result = run_update(install_root, ca)
        assert result.returncode == 50 and message in result.lines[-2], result.lines
    assert server.requests == []

    # A wrong credential is refused by the server; the error points at the saved answer.
    settings.write_text(json.dumps({"host": server.host, "credential": "wrong"}))
    os.chmod(settings, 0o644)
    result = run_update(install_root, ca)
    assert result.returncode == 50
    assert any("can be read by every account" in line for line in result.lines)
    assert result.lines[-2] == ("ERROR: Updater failed, error: 'HTTP response code invalid (401 instead of 200) , "
                                "see more info in '/opt/halvetra/var/log/halvetra.version''")
    assert spool_entries(install_root) == []


def test_version_check(install_root, server, ca):
    prepare(install_root, server)
    publish_all(server, 1700000000)
    version_path = "/halvetra/version/ubuntu18/"

    # Not JSON: the run ends before telemetry and the sets.
    server.answers[version_path] = (200, b"<html>", [])
    result = run_update(install_root, ca)
    assert result.returncode == 50 and result.lines[-3] == "ERROR:" and result.lines[-1] == "ERROR:"
    assert not any(">>> Uploading telemetry data" in line for line in result.lines)
    assert spool_entries(install_root) == []

    # Another version is only a warning.
    server.answers[version_path] = (200, json.dumps({"id": "ubuntu18", "current": "7.1.0.3"}).encode(), [])
    result = run_update(install_root, ca)
    assert result.returncode == 0
    i = result.lines.index("WARNING:")
    assert result.lines[i:i + 3] == ["WARNING:", f"WARNING: new version 7.1.0.3 is available. Please upgrade at "
                                                 f"https://{server.host}/.", "WARNING:"]

    # No server: the transport error, and no set is touched.
    install_root.write("etc/node/definitions_server.json",
                       json.dumps({"host": f"127.0.0.1:{free_port()}", "credential": "x"}), 0o640)
    before = tree_outside(install_root, {"var/log"})
    result = run_update(install_root, ca)
    assert result.returncode == 50
    assert result.lines[-2].startswith("ERROR: Updater failed, error: 'Get \"https://127.0.0.1:"), result.lines[-2]
    assert tree_outside(install_root, {"var/log"}) == before


def test_redirects_stay_on_https_and_keep_the_credential_home(install_root, server, ca):
    prepare(install_root, server)
    publish_all(server, 1700000000)
    version_path = "/halvetra/version/ubuntu18/"
    record = json.dumps({"id": "ubuntu18", "current": "7.1.0.3141"}).encode()
    server.public.update({"/elsewhere/version", "/plain/version"})
    server.answers["/elsewhere/version"] = (200, record, [])
    server.answers[version_path] = (302, b"", [("Location", f"https://localhost:{server.port}/elsewhere/version")])
    result = run_update(install_root, ca)
    assert result.returncode == 0, result.stderr
    moved = [r for r in server.requests if r["path"] == "/elsewhere/version"]
    assert len(moved) == 1 and "authorization" not in moved[0]["headers"], moved

    server.answers[version_path] = (302, b"", [("Location", f"http://127.0.0.1:{server.port}/plain/version")])
    before = len(server.requests)
    result = run_update(install_root, ca)
    assert result.returncode == 50
    assert "Protocol \"http\" not supported" in result.lines[-2], result.lines[-2]
    assert [r["path"] for r in server.requests[before:]] == [version_path]


def test_installed_update_runs_as_the_product_account_with_its_timer(install_root, server, ca):
    empty(install_root)
    for component in ("hvicapd", "layout"):
        done = install_root.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", INSTALL_ROOT,
                                 "--component", component],
                                timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
    for name in ("update", "catcheck", "hash_validator", "verifier", "categories"):
        assert os.access(install_root.p(f"bin/{name}"), os.X_OK), name
    assert install_root.p("bin/categories_yes.txt").exists() and install_root.p("bin/categories_no.txt").exists()
    service = unit_settings(BUILD_DIR / "packaging" / "halvetra-update.service")
    assert (service["Type"], service["User"], service["ExecStart"]) == ("oneshot", "halvetra",
                                                                        INSTALL_ROOT + "/bin/update")
    assert "10" in service["SuccessExitStatus"].split()
    timer = unit_settings(BUILD_DIR / "packaging" / "halvetra-update.timer")
    assert timer["Unit"] == "halvetra-update.service" and timer["OnCalendar"]

    # The settings as the README says: readable by the product group only.
    node = install_root.p("etc/node")
    node.mkdir(mode=0o750, exist_ok=True)
    settings = install_root.write("etc/node/definitions_server.json",
                                  json.dumps({"host": server.host, "credential": server.token}), 0o640)
    gid = grp.getgrnam("halvetra").gr_gid
    os.chown(node, 0, gid)
    os.chown(settings, 0, gid)
    publish_all(server, 1700000000)
    # Every set of the sample passes the installed validators.
    result = run_update(install_root, ca, program=INSTALL_ROOT + "/bin/update", account="halvetra")
    assert result.returncode == 0, result.stderr
    assert not any("NOT valid" in line for line in result.lines)
    for name in ("adblock", "privacy", "youtube", "categories"):
        files = installed(install_root, name)
        files.pop("current.xml")
        assert files == sample_files(name), name
    assert installed(install_root, "iwf")["iwflist.dat"] == sample_files("iwf")["iwflist.dat"]
    assert install_root.p("var/spool/iwf.bak").stat().st_uid == pwd.getpwnam("halvetra").pw_uid
