"""verifier and categories as the definitions updater runs them: the exit
status decides, a failure says why in one line on standard error, and a
wrong command line prints the usage with status 2. The sample definitions
and the domain lists that ship beside the validators must pass."""
import subprocess

import pytest

from conftest import BIN_DIR, BUILD_DIR, FIXTURES_DIR, SOURCE_DIR

SPOOL = FIXTURES_DIR / "spool_sample"
SAMPLE_DB = SPOOL / "categories" / "definitions.dat"
YES = SOURCE_DIR / "packaging" / "categories_yes.txt"
NO = SOURCE_DIR / "packaging" / "categories_no.txt"
SAMPLE_LISTS = sorted(p for name in ("adblock", "privacy", "youtube") for p in (SPOOL / name).iterdir())
HTML_PAGE = (b"<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n"
             b"<h1>Bad Gateway</h1>\n</body>\n</html>\n")


def run(program, *args):
    return subprocess.run([str(BIN_DIR / program), *map(str, args)], capture_output=True, timeout=30)


def test_verifier_passes_the_sample_lists_silently():
    for path in SAMPLE_LISTS:
        result = run("verifier", path)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b""), path


@pytest.mark.parametrize("label,content,reason", [
    ("empty", b"", "the file is empty"),
    ("comments only", b"[Adblock Plus 2.0]\n! Title: nothing yet\n", "the list holds no filter"),
    ("NUL byte", b"||ads.example^\n||b.example^\x00\n", "not text: line 2 holds a NUL byte"),
    ("binary", bytes(range(1, 32)) * 40, "not text: most lines hold control bytes or malformed UTF-8"),
    ("not UTF-8", b"! Latin-1 r\xe9clame\n||ads.example^\n", "not text: line 1 is not valid UTF-8"),
    ("a web page", HTML_PAGE, "most lines are neither filters, comments nor headers (7 of 7)"),
    ("a category database", SAMPLE_DB.read_bytes(), "not text: line 1 holds a NUL byte"),
])
def test_verifier_refuses_what_is_not_an_ad_block_list(tmp_path, label, content, reason):
    path = tmp_path / "list.txt"
    path.write_bytes(content)
    result = run("verifier", path)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", f"{path}: {reason}\n"), label


def test_verifier_files_it_cannot_read_and_its_command_line(tmp_path):
    for path, reason in ((tmp_path / "absent.txt", "No such file or directory"), (tmp_path, "Is a directory")):
        result = run("verifier", path)
        assert (result.returncode, result.stderr.decode()) == (1, f"{path}: cannot read the file: {reason}\n")
    for args in ([], [SAMPLE_LISTS[0], SAMPLE_LISTS[1]], ["--help"]):
        result = run("verifier", *args)
        assert result.returncode == 2 and result.stderr.startswith(b"usage: verifier <"), args
        assert result.stdout == b"", args


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    """A database that knows shop.example (and so its subdomains) and whose
    zero.example has only a zero mask."""
    catdb_make = next(BUILD_DIR.rglob("catdb_make"), None)
    assert catdb_make is not None, "catdb_make is not built"
    folder = tmp_path_factory.mktemp("catdb")
    (folder / "lines.txt").write_text("shop.example games\nzero.example 0\nodd.example 0x8000000000000001\n")
    subprocess.run([str(catdb_make), str(folder / "lines.txt"), str(folder / "db.dat")], check=True,
                   capture_output=True)
    return folder / "db.dat"


def validate(definitions, found=None, not_found=None):
    args = ["--action=validate", f"--definitions={definitions}"]
    if found is not None:
        args.append(f"--domains-found={found}")
    if not_found is not None:
        args.append(f"--domains-not-found={not_found}")
    return run("categories", *args)


def test_categories_passes_the_sample_with_the_shipped_lists():
    result = validate(SAMPLE_DB, YES, NO)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_categories_verdicts(database, tmp_path):
    def domains(name, text):
        path = tmp_path / name
        path.write_text(text)
        return path

    known = domains("known.txt", "shop.example\n\n  WWW.Shop.Example \r\n")
    unknown = domains("unknown.txt", "other.example\n")
    corrupt = tmp_path / "corrupt.dat"
    corrupt.write_bytes(database.read_bytes().replace(b"odd.example", b"odd.exbmple"))
    cases = [
        ("found, subdomain and case", [database, known, unknown], 0, ""),
        ("lists are optional", [database], 0, ""),
        ("empty lists", [database, domains("empty.txt", ""), domains("blank.txt", "\n")], 0, ""),
        ("a must-know domain without category", [database, domains("f.txt", "shop.example\nother.example\n")], 1,
         f"domain other.example has no category in {database}, but must have one"),
        ("a zero mask is no category", [database, domains("z.txt", "zero.example\n")], 1,
         f"domain zero.example has no category in {database}, but must have one"),
        ("bits without a name are no category", [database, None, domains("o.txt", "odd.example\n")], 0, ""),
        ("a must-not-know domain with one", [database, None, domains("n.txt", "other.example\na.shop.example\n")],
         1, f"domain a.shop.example has the categories games in {database}, but must have none"),
        ("the shipped lists against another database", [database, YES, NO], 1,
         f"domain www.google.com has no category in {database}, but must have one"),
        ("corrupted name", [corrupt, None, None], 1,
         "domains::dat::validator - index hash is different from actual hash of domain odd.exbmple"),
        ("an ad-block list", [SAMPLE_LISTS[0], YES, NO], 1, "dat::engine - invalid magic byte sequence"),
        ("missing database", [tmp_path / "none.dat"], 1,
         f"the {tmp_path / 'none.dat'} file does not exist or is not accessible"),
        ("missing list", [database, tmp_path / "none.txt"], 1,
         f"cannot read the domain list {tmp_path / 'none.txt'}: No such file or directory"),
    ]
    for label, args, status, message in cases:
        result = validate(*args)
        assert result.stdout == b"", label
        assert (result.returncode, result.stderr.decode()) == (status, message + "\n" if message else ""), label


@pytest.mark.parametrize("label,args,problem", [
    ("no action", [f"--definitions={SAMPLE_DB}"], "action parameter is required"),
    ("another action", ["--action=lookup", f"--definitions={SAMPLE_DB}"], "unknown action 'lookup'"),
    ("no definitions", ["--action=validate"], "definitions parameter is required"),
    ("empty definitions", ["--action=validate", "--definitions="], "definitions parameter is required"),
    ("unknown option", ["--action=validate", f"--definitions={SAMPLE_DB}", "--bogus"],
     "unrecognised option '--bogus'"),
    ("help", ["--help"], "unrecognised option '--help'"),
    ("positional", ["--action=validate", f"--definitions={SAMPLE_DB}", "extra"],
     "too many positional options have been specified on the command line"),
])
def test_categories_command_line(label, args, problem):
    result = run("categories", *args)
    assert result.returncode == 2, label
    assert result.stdout == b"", label
    lines = result.stderr.decode().splitlines()
    assert lines[0] == problem and lines[1].startswith("usage: categories --action=validate "), label
