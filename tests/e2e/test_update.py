"""update against a stand-in definitions server on loopback (HTTPS with a
test CA that stands in for the system's roots inside the test's mount
namespace): a fresh install fills every set and hvicapd reloads onto them,
a second run is up to date, -force installs again with a backup, a wrong
checksum leaves that set untouched, hostile archives and indexes change
nothing outside the download folder, a run killed between the two renames
is mended by the next, telemetry goes only where allowed, and the run lock,
the settings and the exit statuses."""
import fcntl
import gzip
import json
import os
import re
import signal
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

from conftest import BIN_DIR, BUILD_DIR, FIXTURES_DIR, INSTALL_ROOT, free_port, port_open, wait_until
from definitions_server import SETS, DefinitionsServer, LoopbackCA, index_xml, zip_bytes
from peers import raw_exchange
from test_icap_hvicapd import configure, start, stop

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


def prepare(root, server, verifier="exit 0"):
    """Validators in bin and the server settings in etc/node."""
    root.write("bin/verifier", f"#!/bin/sh\n{verifier}\n", 0o755)
    root.write("bin/categories", "#!/bin/sh\nexit 0\n", 0o755)
    hashcheck = BIN_DIR / "hashcheck"
    if hashcheck.exists():
        os.symlink(hashcheck, root.p("bin/hash_validator"))
    else:
        root.write("bin/hash_validator", "#!/bin/sh\nexit 0\n", 0o755)
    root.write("bin/categories_yes.txt", "www.example.org\nnews.example\n")
    root.write("bin/categories_no.txt", "nothing.example\n")
    root.write("etc/node/definitions_server.json",
               json.dumps({"host": server.host, "credential": server.token}), 0o640)


def run_update(root, ca, *args, env=None, timeout=120):
    """update in the root's mount namespace, where the test CA is the system's trust store."""
    script = ('mount --bind "$1" ' + INSTALL_ROOT + ' && mount --bind "$2" ' + SYSTEM_ROOTS +
              ' && shift 2 && exec "$@"')
    command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
               str(root.path), str(ca.bundle), str(BIN_DIR / "update"), *args]
    environment = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    environment.update(env or {})
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=environment,
                            stdin=subprocess.DEVNULL)
    result.lines = []
    for line in result.stderr.splitlines():
        m = LINE.match(line)
        assert m, f"line without its time stamp: {line!r}"
        result.lines.append(m.group(1))
    assert result.stdout == ""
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
    port = configure(install_root)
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

    pid = start(install_root, port)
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
    stop(install_root, pid)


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
