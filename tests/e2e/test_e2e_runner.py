"""The CTest entries of the end-to-end files: a file with a failure fails,
whatever it skipped; a file that only skipped shows as skipped."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

RUNNER = Path(__file__).with_name("run_pytest.py")

PASS = "def test_pass():\n    pass\n"
FAIL = "def test_fail():\n    assert False\n"
# The project's rule for a missing peer: a visible skip on a developer's
# machine, a failure when CI is set.
SKIP = ("import os\nimport pytest\n\ndef test_needs_peer():\n"
        "    if os.environ.get('CI'):\n        pytest.fail('missing peer')\n    pytest.skip('missing peer')\n")
MODULE_SKIP = ("import os\nimport pytest\nif os.environ.get('CI'):\n    pytest.fail('missing peer', pytrace=False)\n"
               "pytest.skip('missing peer', allow_module_level=True)\n")


@pytest.mark.parametrize("parts, ci, status", [
    ((PASS,), False, 0),
    ((PASS, SKIP), False, 77),
    ((FAIL, SKIP), False, 1),
    ((FAIL, PASS, SKIP), False, 1),
    ((MODULE_SKIP,), False, 77),
    ((PASS, SKIP), True, 1),
    ((MODULE_SKIP,), True, 2),
    (("import no_such_module\n",), False, 2),
], ids=["passed", "passed-and-skipped", "failed-and-skipped", "failed-passed-skipped", "module-skipped",
        "missing-peer-under-ci", "module-missing-peer-under-ci", "broken-file"])
def test_runner_status(tmp_path, parts, ci, status):
    source = tmp_path / "test_sample.py"
    source.write_text("\n".join(parts))
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci:
        env["CI"] = "true"
    result = subprocess.run([sys.executable, str(RUNNER), "-q", "-rs", "-p", "no:cacheprovider", str(source)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == status, result.stdout + result.stderr


def test_every_e2e_entry_skips_by_status_only():
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=os.environ["HV_BUILD_DIR"], capture_output=True,
                           text=True, check=True, timeout=120)
    entries = [t for t in json.loads(shown.stdout)["tests"] if t["name"].startswith("e2e.")]
    assert len(entries) == len(list(Path(__file__).parent.glob("test_*.py")))
    for entry in entries:
        properties = {p["name"]: p["value"] for p in entry.get("properties", [])}
        assert properties.get("SKIP_RETURN_CODE") == 77, entry["name"]
        assert "SKIP_REGULAR_EXPRESSION" not in properties, entry["name"]
        assert entry["command"][1] == str(RUNNER), entry["name"]
