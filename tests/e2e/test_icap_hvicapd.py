"""hvicapd itself: start-up order, OPTIONS and REQMOD through a real Squid with
the sample policies (an allowed page passes unchanged), the traffic dump, the
listener warnings, reload and stop."""
import os
import signal
import stat

from conftest import configure_hvicapd, port_open, start_hvicapd, stop_hvicapd, wait_until
from peers import Origin, Squid, raw_exchange, split

OPTIONS_ANSWER = (b"ICAP/1.0 200 OK\r\nISTAG: \"K4TQ8ZR2-61M5-0\"\r\nService: Halvetra 7.1.0.3141\r\n"
                  b"Service-ID: halvetra\r\nMethods: REQMOD\r\nOptions-TTL: 3600\r\nMax-Connections: 15000\r\n"
                  b"Allow: 204\r\nPreview: 4096\r\nTransfer-Preview: *\r\nEncapsulated: null-body=0\r\n"
                  b"Connection: close\r\n\r\n")


def test_start_options_reqmod_through_squid_reload_and_stop(install_root):
    port = configure_hvicapd(install_root)
    pid = start_hvicapd(install_root, port)
    log = install_root.log()
    order = ["Halvetra 7.1.0.3141 is starting...", "Number of available file descriptors (RLIMIT_NOFILE): ",
             f"ICAP server starting on '127.0.0.1':{port}", "Halvetra is started",
             "need to create filtering services, creating..."]
    positions = [log.find(line) for line in order]
    assert all(p >= 0 for p in positions) and positions == sorted(positions), log
    assert "not a loopback address" not in log and "traffic dump is on" not in log
    # The sample names no thread count: one worker per core the daemon may use.
    assert f"ICAP worker threads: {len(os.sched_getaffinity(0))}\n" in log, log

    assert raw_exchange(port, b"OPTIONS icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: x\r\n\r\n") == OPTIONS_ANSWER

    origin = Origin()
    squid = Squid(port)
    try:
        body, code = split(squid.curl(f"http://127.0.0.1:{origin.port}/page?q=1"))
        assert code == 200 and body == b"hello from origin\n"
        data = os.urandom(100000)
        tmp = install_root.p("post.bin")
        tmp.write_bytes(data)
        body, code = split(squid.curl(f"http://127.0.0.1:{origin.port}/up", "--data-binary", f"@{tmp}"))
        assert code == 200 and origin.received[-1]["body"] == data
    finally:
        squid.close()
        origin.close()

    os.kill(pid, signal.SIGHUP)
    install_root.wait_for_log("filtering services reloaded successfully, new configuration applied.")
    install_root.p("etc/trelvik/hvicap.json").write_text("{ broken")
    os.kill(pid, signal.SIGHUP)
    install_root.wait_for_log("cannot reload filtering services and configuration, daemon will continue to run "
                              "with previous configuration, error - ")
    assert raw_exchange(port, b"OPTIONS icap://127.0.0.1/x ICAP/1.0\r\n\r\n").startswith(b"ICAP/1.0 200 OK")

    stop_hvicapd(install_root, pid)
    assert "need to stop, stopping..." in install_root.log()
    assert not port_open(port)


def test_traffic_dump_and_open_listener_warnings(install_root):
    port = configure_hvicapd(install_root, icap_debug=True, icap_address="0.0.0.0")
    pid = start_hvicapd(install_root, port)
    log = install_root.log()
    assert "any host that reaches this port can claim any user identity" in log
    assert "dump files hold cookies, credentials and bodies in the clear" in log
    head = b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"
    request = (b"REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nAllow: 204\r\nConnection: close\r\n"
               b"Encapsulated: req-hdr=0, null-body=%d\r\n\r\n" % len(head)) + head
    answer = raw_exchange(port, request)
    assert answer.startswith(b"ICAP/1.0 204 No Content\r\n")
    temp = install_root.p("var/temp")
    dumps = wait_until(lambda: sorted(p for p in temp.rglob("*") if p.name.endswith((".received", ".sent"))),
                       what="dump files")
    assert len(dumps) == 2
    received = [p for p in dumps if p.name.endswith(".0.received")][0]
    assert received.read_bytes() == request
    for p in dumps:
        assert stat.S_IMODE(p.stat().st_mode) == 0o600
    stop_hvicapd(install_root, pid)


def test_missing_icu_data_file_ends_start_up(install_root):
    configure_hvicapd(install_root)
    install_root.p("bin/icudt51l.dat").unlink()
    result = install_root.run(["hvicapd", "--foreground"])
    assert result.returncode == 1
    assert "the ICU dat file '/opt/halvetra/bin/icudt51l.dat' does not exist or is not accessible" in (
        result.stderr + install_root.log())
