"""catcheck and hashcheck as a script sees them: exact standard output and
error, and the exit status, over the sample definitions and small lists
made for each case."""
import hashlib
import struct
import subprocess
import sys

import pytest

from conftest import BIN_DIR, BUILD_DIR, FIXTURES_DIR

SAMPLE_DB = FIXTURES_DIR / "spool_sample" / "categories" / "definitions.dat"
SAMPLE_IWF = FIXTURES_DIR / "spool_sample" / "iwf" / "iwflist.dat"
HASHED_LIST = FIXTURES_DIR / "lists" / "hashed_list.py"
MAGIC = b"VQHV13DB00192385439217650928176\0"


def run(program, *args):
    return subprocess.run([str(BIN_DIR / program), *map(str, args)], capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    """A category database with the cases of the table below."""
    catdb_make = next(BUILD_DIR.rglob("catdb_make"), None)
    assert catdb_make is not None, "catdb_make is not built"
    folder = tmp_path_factory.mktemp("catdb")
    source = folder / "lines.txt"
    source.write_text("shop.example dating:gambling\n"
                      "zero.shop.example 0\n"
                      "test gambling\n"
                      "odd.example 0x8000000000000001\n")
    path = folder / "definitions.dat"
    subprocess.run([str(catdb_make), str(source), str(path)], check=True, capture_output=True)
    return path


@pytest.mark.parametrize("label,domain,out", [
    ("two categories", "shop.example", b"[dating:gambling]"),
    ("capitals lowered", "Shop.EXAMPLE", b"[dating:gambling]"),
    ("nearest listed parent", "a.b.shop.example", b"[dating:gambling]"),
    ("a zero mask passes to the parent", "zero.shop.example", b"[dating:gambling]"),
    ("one label is never found", "test", b"[]"),
    ("bits without a category", "odd.example", b"[]"),
    ("not listed", "other.example", b"[]"),
])
def test_catcheck_answers(database, label, domain, out):
    result = run("catcheck", f"--domain={domain}", "--definitions", database)
    assert (result.returncode, result.stdout, result.stderr) == (0, out, b""), label


def test_catcheck_on_the_sample_definitions():
    for domain, out in (("casino.example", b"[gambling]"), ("www.example.com", b"[news_media]")):
        result = run("catcheck", "--domain", domain, f"--definitions={SAMPLE_DB}")
        assert (result.returncode, result.stdout) == (0, out)


def test_catcheck_failures(database, tmp_path):
    corrupt = tmp_path / "corrupt.dat"
    data = database.read_bytes()
    corrupt.write_bytes(data.replace(b"odd.example", b"odd.exbmple"))
    short = tmp_path / "short.dat"
    short.write_bytes(data[:64])
    magic = tmp_path / "magic.dat"
    magic.write_bytes(b"X" + data[1:])
    cases = [
        ("no domain", ["--definitions", database], "domain parameter is required"),
        ("empty domain", ["--domain=", "--definitions", database], "domain parameter is required"),
        ("no definitions", ["--domain", "a.example"], "definitions parameter is required"),
        ("help is no option", ["--help"], "unrecognised option '--help'"),
        ("positional", ["--domain", "a.example", "--definitions", database, "extra"],
         "too many positional options have been specified on the command line"),
        ("missing file", ["--domain", "a.example", "--definitions", tmp_path / "nope.dat"],
         f"the {tmp_path / 'nope.dat'} file does not exist or is not accessible"),
        ("short file", ["--domain", "a.example", "--definitions", short], "dat::engine - sizeof header is too small"),
        ("bad magic", ["--domain", "a.example", "--definitions", magic], "dat::engine - invalid magic byte sequence"),
        # The whole file is checked before the look-up, wherever the bad name lies.
        ("corrupted name", ["--domain", "shop.example", "--definitions", corrupt],
         "domains::dat::validator - index hash is different from actual hash of domain odd.exbmple"),
    ]
    for label, args, message in cases:
        result = run("catcheck", *args)
        assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", message + "\n"), label


def hashed_list(path, texts):
    subprocess.run([sys.executable, str(HASHED_LIST), str(path)], input="".join(t + "\n" for t in texts).encode(),
                   check=True, capture_output=True)
    return path


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest().upper()


def test_hashcheck_verdicts(tmp_path):
    listed = hashed_list(tmp_path / "list.dat", ["iwf.example/blocked/", "abuse.example/"])
    with_www = hashed_list(tmp_path / "www.dat", ["www.", "abuse.example/"])

    def entries(name, text):
        path = tmp_path / name
        path.write_bytes(text.encode())
        return path

    found = entries("found.txt", "iwf.example/blocked/page\r\n\nabuse.example/x")
    blank = entries("blank.txt", "abuse.example/a\n   \n")
    missing = entries("missing.txt", "abuse.example/a\nnope.example/\nalso-not.example/\n")
    clean = entries("clean.txt", "news.example\n\n")
    not_found_hit = entries("hit.txt", "news.example\nabuse.example/z\n")
    never = "unexpected verdict - should_NOT_detect but did; info: "
    must = "unexpected verdict - should_detect but could not; info: "
    cases = [
        ("the sample list alone", [f"--definitions-sha256={SAMPLE_IWF}"], 0, ""),
        ("all groups pass", ["--definitions-sha256", listed, "--urls-found", found, "--urls-not-found", clean], 0, ""),
        ("a missing entry file is skipped", ["--definitions-sha256", listed, "--urls-found", tmp_path / "no.txt"], 0,
         ""),
        ("a blank line must match nothing", ["--definitions-sha256", listed, "--urls-found", blank], 1,
         must + "domain: , result: matched:   false, entry_id:  "),
        ("a blank line that must not match passes", ["--definitions-sha256", listed, "--urls-not-found", blank], 1,
         never + f"domain: abuse.example/a, result: matched:   true, entry_id:  {digest('abuse.example/')}"),
        ("the first missing entry stops the run", ["--definitions-sha256", listed, "--urls-found", missing], 1,
         must + "domain: nope.example/, result: matched:   false, entry_id:  "),
        ("a built-in name matches", ["--definitions-sha256", with_www], 1,
         never + f"domain: www.vorquell.com, result: matched:   true, entry_id:  {digest('www.')}"),
        # Must-match runs first, whatever the order on the command line.
        ("groups keep their order", ["--urls-not-found", not_found_hit, "--definitions-sha256", with_www,
                                     "--urls-found", missing], 1,
         must + "domain: nope.example/, result: matched:   false, entry_id:  "),
        ("must-not-match group", ["--definitions-sha256", listed, "--urls-not-found", not_found_hit], 1,
         never + f"domain: abuse.example/z, result: matched:   true, entry_id:  {digest('abuse.example/')}"),
    ]
    for label, args, status, message in cases:
        result = run("hashcheck", *args)
        assert result.stdout == b"", label
        assert (result.returncode, result.stderr.decode()) == (status, message + "\n" if message else ""), label


def test_hashcheck_format_errors(tmp_path):
    good = hashed_list(tmp_path / "good.dat", ["abuse.example/"]).read_bytes()
    broken = {
        "magic.dat": b"W" + good[1:],
        "trailer.dat": good[:-1] + b"!",
        "version.dat": good[:40] + struct.pack("<Q", 2) + good[48:],
        "length.dat": good[:64] + struct.pack("<i", 0) + good[68:],
        "empty.dat": MAGIC + bytes(8) + struct.pack("<Qiiq", 1, 0, 0, 0) + MAGIC,
    }
    for name, data in broken.items():
        (tmp_path / name).write_bytes(data)
    cases = [
        ("no list", [], "required option is missing"),
        ("empty path", ["--definitions-sha256="], "blacklist loader can not file "),
        ("missing list", ["--definitions-sha256", tmp_path / "nope.dat"],
         f"blacklist loader can not file {tmp_path / 'nope.dat'}"),
        ("magic", ["--definitions-sha256", tmp_path / "magic.dat"], "Invalid magic file format"),
        ("trailer", ["--definitions-sha256", tmp_path / "trailer.dat"], "Invalid magic file format"),
        ("version", ["--definitions-sha256", tmp_path / "version.dat"], "Invalid magic file format"),
        ("prefix length", ["--definitions-sha256", tmp_path / "length.dat"], "Invalid file format length"),
        ("no digest", ["--definitions-sha256", tmp_path / "empty.dat"], "Black list cannot be empty"),
        ("help is no option", ["--help"], "unrecognised option '--help'"),
    ]
    for label, args, message in cases:
        result = run("hashcheck", *args)
        assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", message + "\n"), label
