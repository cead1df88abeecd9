"""hvicapd's process: command line, daemonizing, pid file, signals, exit statuses."""
import grp
import os
import pwd
import shutil
import signal

import pytest

from conftest import port_open, process_alive

VERSION = "7.1.0.3141"


def test_version_and_help(install_root):
    result = install_root.run(["hvicapd", "--version"])
    assert (result.returncode, result.stdout) == (0, VERSION + "\n")

    result = install_root.run(["hvicapd", "--help", "--version"])
    assert result.returncode == 0
    assert VERSION + "\n" not in result.stdout.splitlines(keepends=True)
    assert "Halvetra ICAP Web Filter Daemon Version 7.1.0.3141" in result.stdout
    lines = [l for l in result.stdout.splitlines() if l.startswith("  --")]
    assert [l.split()[0] for l in lines] == ["--help", "--version", "--foreground", "--user", "--group"]
    assert all(l[24] != " " and l[23] == " " for l in lines), "help texts start at column 24"
    assert result.stdout.endswith("\n\n")


def test_bad_command_line_exits_1(install_root):
    result = install_root.run(["hvicapd", "--bogus"])
    assert result.returncode == 1
    assert result.stderr.startswith("main - fatal exception parsing command line parameters, error: ")
    assert "bogus" in result.stderr
    assert not install_root.pid_file().exists()


def test_unknown_user_fails_before_forking(install_root):
    result = install_root.run(["hvicapd", "--user", "no-such-account-x", "--group", "no-such-group-x"])
    assert result.returncode == 1
    assert result.stderr == "main - fatal exception, error: main: can not getpwnam() for user no-such-account-x\n"


def test_daemon_lifecycle(install_root):
    install_root.install_sample()
    temp = install_root.p("var/temp")
    for name in ("ADBLOCK_x", "adblock_y", "categories_z"):
        (temp / name / "sub").mkdir(parents=True)
    (temp / "adblock_f").write_text("a file stays")
    install_root.chown_var()

    # The starter holds supplementary groups of its own (root's among them),
    # which the daemon must not keep.
    pid = install_root.start_daemon(extra_groups=[0, grp.getgrnam("adm").gr_gid])
    install_root.wait_for_log("Halvetra is started")

    # The pid file names the daemon, which runs as the product account
    # without any of root's supplementary groups.
    status = open(f"/proc/{pid}/status").read()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    account = pwd.getpwnam("halvetra")
    assert fields["Uid"].split()[0] == str(account.pw_uid)
    assert fields["Gid"].split()[0] == str(grp.getgrnam("halvetra").gr_gid)
    groups = set(fields["Groups"].split())
    assert "0" not in groups and groups <= account_groups()
    assert oct(install_root.pid_file().stat().st_mode & 0o777) == "0o644"

    # A second daemon: its child fails on the lock, and the starting process,
    # which waits for its child's start-up, reports that once and ends 1.
    second = install_root.run(["hvicapd"])
    assert second.returncode == 1
    assert second.stderr == "main - fatal exception, error: main: can not flock the pid file\n"
    assert install_root.read_pid() == pid
    assert process_alive(pid)

    install_root.signal(pid, signal.SIGHUP)
    install_root.wait_for_log("need to reload filtering services, reloading...")

    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)
    log = install_root.log()
    lines = log.splitlines()
    assert lines[-1].endswith("] [info] Halvetra is stopped")
    order = ["Halvetra 7.1.0.3141 is starting...", "Halvetra is started",
             "need to create filtering services, creating...", "need to stop, stopping...",
             "Halvetra is stopped"]
    positions = [log.index(" " + text) for text in order]
    assert positions == sorted(positions)

    left = sorted(p.name for p in temp.iterdir())
    assert left == ["adblock_f"]
    # A clean stop removes the pid file.
    assert not install_root.pid_file().exists()


def account_groups():
    """The product account's own groups: the daemon may hold these (an install
    can add it to the group that reads Squid's logs), never one of root's."""
    gid = grp.getgrnam("halvetra").gr_gid
    return {str(g) for g in os.getgrouplist("halvetra", gid)}


def proc_ids(pid):
    """(real uid, real gid, supplementary groups) of a running process."""
    fields = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines() if ":" in line)
    return int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0]), set(fields["Groups"].split())


def test_foreground_stops_on_sigterm_by_the_default_action(install_root):
    install_root.install_sample()
    proc = install_root.start(["hvicapd", "--foreground", "--user", "halvetra"])
    install_root.wait_for_log("Halvetra is started", proc=proc)
    assert not install_root.pid_file().exists()
    # Started by root, the foreground process still runs as the product account.
    gid = grp.getgrnam("halvetra").gr_gid
    uid, real_gid, groups = proc_ids(proc.pid)
    assert (uid, real_gid) == (pwd.getpwnam("halvetra").pw_uid, gid)
    assert "0" not in groups and groups <= account_groups()
    # The namespace wrapper execs the daemon, so the signal reaches it directly.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == -signal.SIGTERM
    assert "Halvetra is stopped" not in install_root.log()


def broken_settings(root):
    settings = root.p("etc/trelvik/hvicap.json")
    settings.write_text(settings.read_text().replace('"icap_logging"', '"icap_threads": "four",\n  "icap_logging"'))


def missing_icu_data(root):
    root.p("bin/icudt51l.dat").unlink()


@pytest.mark.parametrize("spoil, message", [
    (broken_settings, "icap_threads"),
    (missing_icu_data, "localization::factory::factory - the ICU dat file '/opt/halvetra/bin/icudt51l.dat'"
                       " does not exist or is not accessible"),
])
def test_a_failed_start_ends_the_start_command_with_1_and_the_message(install_root, spoil, message):
    install_root.install_sample()
    spoil(install_root)
    result = install_root.run(["hvicapd"])
    assert result.returncode == 1
    assert result.stderr.startswith("main - fatal exception, error: ")
    assert message in result.stderr
    assert result.stderr.endswith("\n") and result.stderr.count("\n") == 1, result.stderr
    # The daemon it forked ends too, and says why in its log.
    pid = install_root.read_pid()
    assert pid is not None
    install_root.wait_for_exit(pid)
    assert "unexpected exception in daemon: " in install_root.log()


def missing_log_folder(root):
    shutil.rmtree(root.p("var/log"))


def read_only_log_folder(root):
    root.p("var/log").chmod(0o555)


@pytest.mark.parametrize("spoil", [missing_log_folder, read_only_log_folder])
def test_a_daemon_that_cannot_write_its_log_does_not_start(install_root, spoil):
    install_root.install_sample()
    install_root.chown_var()
    spoil(install_root)
    result = install_root.run(["hvicapd"])
    assert result.returncode == 1
    assert result.stderr.startswith("main - fatal exception, error: main - cannot write the log file "
                                    "/opt/halvetra/var/log/error.log - "), result.stderr
    pid = install_root.read_pid()
    install_root.wait_for_exit(pid)


def test_a_started_daemon_answers_when_the_start_command_returns(install_root):
    install_root.install_sample()
    result = install_root.run(["hvicapd"])
    assert (result.returncode, result.stderr) == (0, "")
    pid = install_root.read_pid()
    install_root.daemon_pids.append(pid)
    # No polling: the start command returned only after the first build.
    assert port_open(install_root.icap_port)
    assert "need to create filtering services, creating..." in install_root.log()
    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)


def test_level_as_the_last_member_of_the_settings_is_used(install_root):
    install_root.install_sample()
    settings = install_root.p("etc/trelvik/hvicap.json")
    text = settings.read_text()
    assert text.rstrip().endswith('"icap_logging": 1\n}'), "the level stays the last member"
    settings.write_text(text.replace('"icap_logging": 1', '"icap_logging": 3'))
    pid = install_root.start_daemon()
    assert port_open(install_root.icap_port)
    install_root.signal(pid, signal.SIGTERM)
    install_root.wait_for_exit(pid)
    assert "] [info] " not in install_root.log(), "error level: no info records"


def test_pid_file_holds_only_the_pid(install_root):
    install_root.install_sample()
    # A longer pid file of an earlier run: what is left behind the new pid must go.
    install_root.write("var/run/hvicapd.pid", "4194304999999 left by an earlier run\n")
    install_root.chown_var()
    pid = install_root.start_daemon()
    assert install_root.pid_file().read_text() == f"{pid}\n"
