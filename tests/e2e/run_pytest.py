"""Runs one end-to-end file under pytest for CTest.

pytest ends 0 when some tests were skipped and none failed; CTest should show
such a file as skipped, never as passed. The status says so without reading
the output: SKIP_STATUS only when nothing failed and something was skipped,
pytest's own status otherwise, so a file with a failure always fails.
"""
import sys

import pytest

SKIP_STATUS = 77


class SkipCounter:
    def __init__(self):
        self.skipped = 0

    def pytest_runtest_logreport(self, report):
        if report.skipped:
            self.skipped += 1

    def pytest_collectreport(self, report):
        # A whole module skipped at import.
        if report.skipped:
            self.skipped += 1


def main(argv):
    counter = SkipCounter()
    status = pytest.main(argv, plugins=[counter])
    # A module skipped whole collects nothing, which pytest reports apart.
    if status in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED) and counter.skipped:
        return SKIP_STATUS
    return int(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
