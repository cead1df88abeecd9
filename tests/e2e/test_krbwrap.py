"""krbwrap: the Kerberos helper wrapper sets KRB5_CONFIG and KRB5_KTNAME to
the product's files and becomes the helper (same process, arguments passed
on); help and version words are its own wherever they stand."""
import os

import pytest

from conftest import BIN_DIR

HELPER = """#!/bin/sh
echo "pid=$$"
for a in "$0" "$@"; do echo "arg=$a"; done
echo "config=$KRB5_CONFIG"
echo "keytab=$KRB5_KTNAME"
echo "other=$OTHER"
"""
HELP = "\nVorquell Halvetra krbwrap Version 7.1.0.3141\nCopyright (c) Vorquell. All rights reserved.\n\n"
FAILED = "unexpected error during step 2 (helper): helper: execv failed"


@pytest.fixture
def helper(install_root):
    return install_root.write("helper.sh", HELPER, mode=0o755)


def test_the_helper_runs_with_the_products_kerberos_files(install_root, helper):
    env = dict(os.environ, KRB5_CONFIG="/etc/other.conf", OTHER="kept")
    done = install_root.run(["krbwrap", helper, "-s", "HTTP/proxy.example"], env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1:] == [f"arg={helper}", "arg=-s", "arg=HTTP/proxy.example",
                         "config=/opt/halvetra/etc/krb5.conf", "keytab=/opt/halvetra/etc/krb5.keytab",
                         "other=kept"]


@pytest.mark.parametrize("args, status, stdout, stderr", [
    # (what krbwrap is given after the helper's path, its exit status, its output)
    (["--version"], 0, "7.1.0.3141\n", ""),
    (["-h"], 0, HELP, ""),
    (["-x", "/?"], 0, HELP, ""),
    (["--help", "--version"], 0, HELP, ""),
], ids=["version", "help meant for the helper", "help anywhere", "first word wins"])
def test_help_and_version_words_are_krbwraps_own(install_root, helper, args, status, stdout, stderr):
    done = install_root.run(["krbwrap", helper, *args])
    assert (done.returncode, done.stdout, done.stderr) == (status, stdout, stderr)


def test_failures_to_start_the_helper(install_root, helper):
    for argv, cwd in [(["krbwrap"], None),
                      (["krbwrap", str(install_root.p("missing"))], None),
                      (["krbwrap", str(install_root.p("etc"))], None),
                      # No search of PATH: a bare name is taken from the current folder only.
                      (["krbwrap", "sh"], None)]:
        done = install_root.run(argv, cwd=cwd)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", FAILED), argv
    done = install_root.run([str(BIN_DIR / "krbwrap"), "helper.sh", "x"], cwd=install_root.path)
    assert done.returncode == 0 and "arg=x" in done.stdout, done.stderr
