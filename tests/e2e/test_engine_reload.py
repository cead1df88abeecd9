"""hvicapd builds every filtering engine at start and at each SIGHUP, from the
sample install root: reloads under ICAP load lose no transaction, each engine
set serves from its own copies of the category and custom-list folders in
var/temp, the copies of a replaced set go, and a broken definition file keeps
the previous engines."""
import json
import os
import re
import signal
import subprocess

from conftest import BUILD_DIR, free_port, port_open, wait_until
from peers import raw_exchange

LOAD = BUILD_DIR / "bench" / "icap_load"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
RELOADED = "filtering services reloaded successfully, new configuration applied."
FAILED_RELOAD = ("cannot reload filtering services and configuration, daemon will continue to run "
                 "with previous configuration, error - ")


def copies(root):
    """The engine folder copies in var/temp, by kind."""
    found = {"categories": [], "custom": []}
    for entry in (root.p("var/temp")).iterdir():
        m = re.fullmatch(rf"(categories|custom)_({UUID})", entry.name)
        if m and entry.is_dir():
            found[m.group(1)].append(entry.name)
    return found


def one_copy_each(root):
    c = copies(root)
    return len(c["categories"]) == 1 and len(c["custom"]) == 1 and c


def reqmod_status(port, host):
    """The status of the HTTP answer hvicapd gives a GET of http://<host>/ from
    127.0.0.1: 204 when it passes unchanged, else the status inside its answer."""
    head = b"GET http://%s/ HTTP/1.1\r\nHost: %s\r\n\r\n" % (host.encode(), host.encode())
    request = (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
               b"X-Client-IP: 127.0.0.1\r\nConnection: close\r\n"
               b"Encapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(head)) + head
    answer = raw_exchange(port, request)
    if answer.startswith(b"ICAP/1.0 204"):
        return 204
    assert answer.startswith(b"ICAP/1.0 200"), answer[:200]
    http = answer[answer.index(b"\r\n\r\n") + 4:]
    return int(http.split(b" ", 2)[1])


def assert_engines_decide(port, what):
    """The sample's engines at work: a gambling site is blocked by its category
    in the default policy, while news passes."""
    statuses = {host: reqmod_status(port, host) for host in ("casino.example", "news.example")}
    assert statuses == {"casino.example": 403, "news.example": 204}, (what, statuses)


def test_reloads_under_load_keep_one_copy_per_set_and_a_broken_file_keeps_the_engines(install_root):
    assert LOAD.exists(), f"the ICAP load generator is not built: {LOAD}"
    install_root.install_sample()
    port = install_root.icap_port
    pid = install_root.start_daemon()
    wait_until(lambda: port_open(port), what="ICAP port")
    assert_engines_decide(port, "after the start")
    first = one_copy_each(install_root)
    assert first, copies(install_root)
    # The copy holds the sample's category database; the custom copy its one list.
    category_copy = install_root.p("var/temp") / first["categories"][0]
    assert sorted(p.name for p in category_copy.iterdir()) == ["definitions.dat"]
    custom_copy = install_root.p("var/temp") / first["custom"][0]
    assert (custom_copy / "sample_games" / "domains").read_bytes() == \
        install_root.p("var/spool/categories_custom/sample_games/domains").read_bytes()

    load = subprocess.Popen([str(LOAD), "--port", str(port), "--mode", "reqmod", "--connections", "8",
                             "--threads", "2", "--seconds", "12"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = set(first["categories"] + first["custom"])
        for n in range(1, 4):
            os.kill(pid, signal.SIGHUP)
            install_root.wait_for_log(RELOADED, count=n)
            current = wait_until(lambda: one_copy_each(install_root), what="one copy of each folder")
            names = set(current["categories"] + current["custom"])
            assert not names & seen, "a reload reused the folder of an earlier set"
            seen |= names
            assert_engines_decide(port, f"after reload {n}")
        assert load.poll() is None, "the load ended before the reloads did"
        out, err = load.communicate(timeout=60)
    finally:
        if load.poll() is None:
            load.kill()
            load.communicate()
    assert load.returncode == 0 and "FAILED" not in out, out + err
    fields = dict(f.split("=") for f in out.split() if "=" in f)
    assert int(fields["transactions"]) > 0
    assert int(fields["answered_204"]) == int(fields["transactions"]), out  # every request passes unchanged
    assert FAILED_RELOAD not in install_root.log()

    # A broken definition file: the reload fails naming it, the engines stay.
    before = one_copy_each(install_root)
    broken = install_root.p("var/spool/iwf/iwflist.dat")
    broken.write_bytes(b"not a hashed list")
    os.kill(pid, signal.SIGHUP)
    install_root.wait_for_log(FAILED_RELOAD)
    line = next(l for l in install_root.log().splitlines() if FAILED_RELOAD in l)
    assert "/opt/halvetra/var/spool/iwf/iwflist.dat" in line, line
    assert copies(install_root) == before
    status = subprocess.run([str(LOAD), "--port", str(port), "--mode", "reqmod", "--count", "20"],
                            capture_output=True, text=True, timeout=60)
    assert status.returncode == 0 and "answered_204=20" in status.stdout, status.stdout + status.stderr
    assert_engines_decide(port, "after the failed reload")

    os.kill(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)
    assert copies(install_root) == {"categories": [], "custom": []}
    assert "Halvetra is stopped" in install_root.log()
