#!/bin/sh
# Compares every decision of two builds of the policy engine over the browsing
# mix with the real lists and the sample policies (policy_verdicts), line by
# line; exits non-zero on the first difference.
#   bench/policy_engine/check_verdicts.sh BASELINE [CANDIDATE] [COUNT]
# BASELINE and CANDIDATE are policy_verdicts binaries or git revisions (a
# revision is built in a temporary worktree, release preset, with this
# tree's bench/policy_engine, so that both write the same way). CANDIDATE
# defaults to build/release/bench/policy_verdicts; COUNT to 12000 requests.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
cleanup() {
  for w in "$tmp"/wt-*; do
    [ -d "$w" ] && git -C "$root" worktree remove --force "$w" >/dev/null 2>&1
  done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

binary_of() {
  if [ -x "$1" ] && [ -f "$1" ]; then
    echo "$1"
    return
  fi
  w="$tmp/wt-$(echo "$1" | tr -c 'A-Za-z0-9' _)"
  git -C "$root" worktree add --detach "$w" "$1" >/dev/null 2>&1
  # Both sides write their decisions with this tree's dump program.
  rm -rf "$w/bench/policy_engine"
  cp -r "$here" "$w/bench/policy_engine"
  (cd "$w" && export CCACHE_BASEDIR="$w" CCACHE_NOHASHDIR=true &&
    cmake --preset release >/dev/null && cmake --build build/release --target policy_verdicts -j"${HV_JOBS:-4}" >/dev/null)
  echo "$w/build/release/bench/policy_verdicts"
}

baseline=$(binary_of "$1")
candidate=$(binary_of "${2:-$root/build/release/bench/policy_verdicts}")
count=${3:-12000}
"$baseline" "$tmp/baseline.tsv" "$count"
"$candidate" "$tmp/candidate.tsv" "$count"
if cmp -s "$tmp/baseline.tsv" "$tmp/candidate.tsv"; then
  echo "all $(wc -l <"$tmp/candidate.tsv") decision lines equal ($count requests)"
else
  echo "decisions differ:"
  diff "$tmp/baseline.tsv" "$tmp/candidate.tsv" | head -20
  exit 1
fi
