"""hvmgrw and hvsyncw: detached start under the product account with a locked,
truncated pid file and umask 027; a failed exec is reported by the starting
command with status 1."""
import grp
import os
import pwd

import pytest

from conftest import PRODUCT_ACCOUNT, process_alive, wait_until

# Records what the daemon inherited, then keeps the pid file's lock.
STAND_IN = """#!/bin/sh
umask > /opt/halvetra/var/umask
id -G > /opt/halvetra/var/groups
echo "$$ $*" > /opt/halvetra/var/args
exec sleep 60
"""


@pytest.mark.parametrize("wrapper,daemon", [("hvsyncw", "hvsyncd"), ("hvmgrw", "hvmgrd")])
def test_daemon_gets_pid_file_lock_umask_and_account_groups(install_root, wrapper, daemon):
    install_root.write(f"bin/{daemon}", STAND_IN, mode=0o755)
    # A longer pid of an earlier run must not leave its tail behind.
    install_root.write(f"var/run/{wrapper}.pid", "123456789012345\n")
    install_root.chown_var()
    result = install_root.run([wrapper])
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""

    args = install_root.p("var/args")
    wait_until(lambda: args.exists() and args.read_text().endswith("\n"), what="the daemon's record")
    pid_text = install_root.pid_file(wrapper).read_text()
    pid = int(pid_text)
    install_root.daemon_pids.append(pid)
    assert pid_text == f"{pid}\n"
    # Exactly its own path and no argument; the pid in the file is the daemon's.
    assert args.read_text() == f"{pid} \n"
    assert install_root.p("var/umask").read_text().strip() == "0027"
    account = pwd.getpwnam(PRODUCT_ACCOUNT)
    expected = {account.pw_gid} | {g.gr_gid for g in grp.getgrall() if PRODUCT_ACCOUNT in g.gr_mem}
    assert set(map(int, install_root.p("var/groups").read_text().split())) == expected
    assert os.stat(f"/proc/{pid}").st_uid == account.pw_uid

    # The lock passed to the daemon: a second start fails in its child.
    second = install_root.run([wrapper])
    assert second.returncode == 1
    assert second.stderr == "main - fatal exception, error: main: can not flock the pid file"
    assert process_alive(pid)
    assert install_root.pid_file(wrapper).read_text() == pid_text


@pytest.mark.parametrize("argv", [[], ["--foreground"]], ids=["daemon", "foreground"])
def test_failed_exec_exits_1_with_the_report(install_root, argv):
    result = install_root.run(["hvsyncw", *argv])
    assert result.returncode == 1
    assert result.stderr == ("main - fatal exception, error: can not exec the child process "
                             "/opt/halvetra/bin/hvsyncd")


@pytest.mark.parametrize("argv,status,stdout", [
    (["--version"], 0, "7.1.0.3141\n"),
    (["--help", "--version"], 0, None),
    (["--user="], 1, ""),
    (["stray"], 1, ""),
])
def test_command_line(install_root, argv, status, stdout):
    result = install_root.run(["hvmgrw", *argv])
    assert result.returncode == status, result.stderr
    if stdout is not None:
        assert result.stdout == stdout
    else:
        assert result.stdout.startswith("\nHalvetra Manager Wrapper Version 7.1.0.3141\n")
    if argv == ["--user="]:
        assert result.stderr == "main - fatal exception, error: main: user is empty"
