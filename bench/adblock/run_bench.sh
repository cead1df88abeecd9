#!/bin/sh
# Runs the list benchmarks beside the reference engine on the same lists and
# corpus, and prints both figures with their ratio.
#   bench/adblock/run_bench.sh [build-dir]     (default: build/release)
# Fetches Debian's webext-ublock-origin-firefox (for EasyList and EasyPrivacy)
# with apt-get download and the reference engine with npm, both into a
# temporary folder that is removed afterwards; nothing is installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

echo "== fetching lists and reference engine into $tmp" >&2
(cd "$tmp" && apt-get download webext-ublock-origin-firefox >/dev/null 2>&1 && dpkg-deb -x ./*.deb pkg)
lists=$(dirname "$(find "$tmp/pkg" -name easylist.txt | head -n 1)")
test -f "$lists/easyprivacy.txt"
mkdir "$tmp/npm"
(cd "$tmp/npm" && npm init -y >/dev/null && npm install --no-audit --no-fund --silent @ghostery/adblocker >/dev/null)

python3 "$here/make_corpus.py" "$tmp/corpus.tsv" "${HV_CORPUS_SIZE:-20000}" "$lists/easylist.txt" "$lists/easyprivacy.txt"

if [ ! -x "$build/bench/adblock_bench" ]; then
  echo "== building adblock_bench in $build" >&2
  cmake --preset release -B "$build" -S "$root" >/dev/null
  cmake --build "$build" --target adblock_bench -j8 >/dev/null
fi

echo "== running" >&2
HV_ADBLOCK_LISTS_DIR=$lists HV_ADBLOCK_CORPUS=$tmp/corpus.tsv HV_ADBLOCK_VERDICTS=$tmp/ours.verdicts \
  "$build/bench/adblock_bench" --benchmark_format=json >"$tmp/ours.json" 2>/dev/null
node --expose-gc "$here/reference.mjs" "$lists" "$tmp/corpus.tsv" "$tmp/npm" "$tmp/reference.verdicts" \
  >"$tmp/reference.json"
if [ -x "$build/bench/adblock_scanner_bench" ]; then
  HV_ADBLOCK_LISTS_DIR=$lists HV_ADBLOCK_CORPUS=$tmp/corpus.tsv \
    "$build/bench/adblock_scanner_bench" --benchmark_format=json >"$tmp/scanner.json" 2>/dev/null || true
fi
python3 "$here/compare.py" "$tmp/ours.json" "$tmp/reference.json" "$tmp/scanner.json" \
  "$tmp/ours.verdicts" "$tmp/reference.verdicts" "$tmp/corpus.tsv"
