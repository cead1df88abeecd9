"""hvmgrd: start-up, its log, reload on SIGHUP, stop on SIGTERM, broken
configuration, unusable log folder and command line."""
import os
import re
import signal
import stat

import pytest

from conftest import BIN_DIR, PRODUCT_ACCOUNT, wait_for_handlers, wait_until, write_manager_settings

LOG = "hvmgrd.log"
CONFIG = {"rest_service": {"port": 18888, "squid_port": 3128}, "logging": 1}
LINE = re.compile(r"\[(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d{0,2}[1-9])?)\] \[(\w+)\] \[([A-Z]+)\] (.*)")
CONFIG_LINE = ("Successfully deserialized module configuration file "
               "'{\n  \"rest_service\": {\n    \"port\": 18888,\n    \"squid_port\": 3128\n  },\n  \"logging\": 1\n}'")
STARTED = ["Starting modules...", "Modules are started",
           "Vorquell Halvetra Manager 7.1.0.3141 (amd64, ubuntu18) is started"]


def configure(root, text=None):
    """The settings of CONFIG, or `text` as hvmgrd.json. The monitoring module
    needs its settings too; every sink off."""
    write_manager_settings(root, CONFIG["rest_service"]["port"], CONFIG["rest_service"]["squid_port"],
                           monitor={"update_interval": 1}, reports={"jobs": []})
    if text is not None:
        root.write("etc/traffic/hvmgrd.json", text)


def records(root):
    """(module, level, message) per record; indented JSON continues its record."""
    out = []
    for line in root.log(LOG).split("\n")[:-1]:
        match = LINE.fullmatch(line)
        if match:
            out.append([match[2], match[3], match[4]])
        else:
            assert out, f"stray line {line!r}"
            out[-1][2] += "\n" + line
    return [tuple(r) for r in out]


def messages(root):
    """The main loop's own messages (the modules log under their own names)."""
    return [message for module, level, message in records(root) if module == "hvmgrd"]


def as_product_account(*argv):
    return ["/usr/bin/setpriv", f"--reuid={PRODUCT_ACCOUNT}", f"--regid={PRODUCT_ACCOUNT}", "--clear-groups",
            str(BIN_DIR / argv[0]), *argv[1:]]


def test_start_reload_and_stop(install_root):
    configure(install_root)
    proc = install_root.start(as_product_account("hvmgrd"))
    install_root.wait_for_log(STARTED[-1], name=LOG, proc=proc)
    wait_for_handlers(proc.pid)

    logged = [r for r in records(install_root) if r[0] == "hvmgrd"]
    assert all(level == "INFO" for _, level, _ in logged)
    text = [message for _, _, message in logged]
    assert text[0] == "Vorquell Halvetra Manager 7.1.0.3141 (amd64, linux, ubuntu18) is starting..."
    assert re.fullmatch(r"Running on [1-9]\d* CPUs", text[1])
    assert text[2:] == [CONFIG_LINE] + STARTED
    log = install_root.p("var/log/" + LOG).stat()
    assert stat.S_IMODE(log.st_mode) == 0o640
    assert log.st_uid == os.stat(install_root.p("var")).st_uid, "written by the product account"

    proc.send_signal(signal.SIGHUP)
    install_root.wait_for_log("Reload completed successfully", name=LOG, proc=proc)
    # The log was truncated: it holds only the lines of the reload.
    assert messages(install_root) == [CONFIG_LINE] + STARTED[:2] + ["Reload completed successfully"]

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    assert messages(install_root)[-4:] == ["Got signal to exit, exiting...", "Stopping all modules...",
                                           "Modules are stopped", "Vorquell Halvetra Manager is stopped"]
    out, err = proc.communicate()
    assert (out, err) == (b"", b"")


@pytest.mark.parametrize("text, cause", [
    (None, "open /opt/halvetra/etc/traffic/hvmgrd.json: No such file or directory"),
    ('{"logging": 1', "parse error"),
    ('{"logging": "debug"}', "cannot decode JSON string into field 'logging' of type integer"),
    ('{"rest_service": []}', "cannot decode JSON array into field 'rest_service' of type object"),
])
def test_broken_configuration_ends_before_the_log_is_touched(install_root, text, cause):
    if text is not None:
        configure(install_root, text)
    install_root.write("var/log/" + LOG, "previous run\n")
    result = install_root.run(["hvmgrd"])
    assert result.returncode != 0
    assert result.stderr.startswith("Exiting. Cannot open configuration: ")
    assert cause in result.stderr and result.stderr.endswith("\n")
    assert install_root.log(LOG) == "previous run\n"


def test_broken_configuration_at_reload_ends_the_daemon(install_root):
    configure(install_root)
    proc = install_root.start(["hvmgrd"])
    install_root.wait_for_log(STARTED[-1], name=LOG, proc=proc)
    wait_for_handlers(proc.pid)
    configure(install_root, '{"rest_service": {"port": "18888"}}')
    proc.send_signal(signal.SIGHUP)
    assert proc.wait(timeout=20) != 0
    err = proc.stderr.read().decode()
    assert err == ("Exiting. Cannot open configuration: "
                   "cannot decode JSON string into field 'rest_service.port' of type integer"
                   " in file '/opt/halvetra/etc/traffic/hvmgrd.json'\n")
    # The mistake is in the log as well, before the daemon stops.
    assert messages(install_root)[-5:] == ["Got signal to reload, reloading modules...", err.rstrip("\n"),
                                           "Stopping all modules...", "Modules are stopped",
                                           "Vorquell Halvetra Manager is stopped"]


@pytest.mark.parametrize("damage, cause", [
    ("missing", "No such file or directory"),
    ("not writable", "Permission denied"),
])
def test_unusable_log_folder_ends_the_daemon(install_root, damage, cause):
    configure(install_root)
    folder = install_root.p("var/log")
    if damage == "missing":
        folder.rmdir()
    else:
        os.chown(folder, 0, 0)
        os.chmod(folder, 0o755)
    result = install_root.run(as_product_account("hvmgrd"))
    assert result.returncode != 0
    assert result.stderr == f"Exiting. Error opening the log file: open /opt/halvetra/var/log/{LOG}: {cause}\n"
    assert not (folder / LOG).exists()


def test_command_line(install_root):
    configure(install_root)
    for argv in (["-h"], ["-help"], ["--bogus"], ["-cpuprofile"]):
        result = install_root.run(["hvmgrd", *argv])
        assert result.returncode == 2, argv
        assert result.stderr.endswith(":\n  -cpuprofile string\n    \twrite cpu profile to file\n"), argv
    assert install_root.run(["hvmgrd", "-x"]).stderr.startswith("flag provided but not defined: -x\nUsage of ")

    result = install_root.run(["hvmgrd", "-cpuprofile", "/opt/halvetra/no/such/profile"])
    assert result.returncode != 0
    assert result.stderr == "open /opt/halvetra/no/such/profile: No such file or directory\n"
    assert not install_root.p("var/log/" + LOG).exists()

    # Parsing stops at the first argument that is not an option.
    proc = install_root.start(["hvmgrd", "-cpuprofile=/opt/halvetra/var/cpu.prof", "stray", "-bogus"])
    install_root.wait_for_log(STARTED[-1], name=LOG, proc=proc)
    wait_for_handlers(proc.pid)
    profile = install_root.p("var/cpu.prof")
    wait_until(lambda: profile.stat().st_size > 0, what="profile samples")
    assert stat.S_IMODE(profile.stat().st_mode) == 0o640
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=20) == 0
    assert messages(install_root)[-1] == "Vorquell Halvetra Manager is stopped"
    assert all(re.fullmatch(r"\d+ \d+ \d+", line) for line in profile.read_text().splitlines())
