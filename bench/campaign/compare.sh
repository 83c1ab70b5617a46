#!/bin/sh
# Seconds per fault of the fault campaign against a reference revision, side by side in one run: the same
# seed and road numbers driven at the same time by the reference's driver and program and by this tree's, each
# in namespaces of its own (scripts/campaign takes care of that), so that both see the same machine load.
#
# usage: bench/campaign/compare.sh [--ref REV] [--roads N] [--seed S] [--ref-args "ARGS"] [--args "ARGS"]
#                                  [--ref-tree DIR --ref-program PATH]
#   --ref REV        the reference revision (default main), exported with git archive and its campaign_program
#                    built in a folder of its own (ccache makes that quick after the first time)
#   --ref-tree DIR   an exported reference tree whose --ref-program is already built: nothing is built
#   --roads N        roads 0 to N-1 (default 12: two of each protocol)
#   --ref-args/--args  the campaign options of each side (defaults: the reference at its strongest, six to
#                    nine faults a road; this tree as the full run drives it)
# Prints both sides' figures and the ratio of seconds per fault. Needs this tree built (campaign_program).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
ref=main roads=12 seed=20261230 ref_tree='' ref_program=''
ref_args="--faults 6" args="--faults 10 --carry"
while [ $# -gt 0 ]; do
    case "$1" in
        --ref) ref=$2; shift 2 ;;
        --roads) roads=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --ref-args) ref_args=$2; shift 2 ;;
        --args) args=$2; shift 2 ;;
        --ref-tree) ref_tree=$2; shift 2 ;;
        --ref-program) ref_program=$2; shift 2 ;;
        *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/merovane-campaign-bench-XXXXXX")
if [ -z "$ref_tree" ]; then
    ref_tree=$work/ref
    mkdir -p "$ref_tree"
    git -C "$root" archive "$ref" | tar -x -C "$ref_tree"
    [ -d "$root/.deps" ] && ln -s "$root/.deps" "$ref_tree/.deps"
    cmake -S "$ref_tree" -B "$ref_tree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMEROVANE_BUILD_TESTS=ON -DMEROVANE_TEST_ENDPOINTS=ON >"$work/ref-cmake.log"
    ninja -C "$ref_tree/build" campaign_program >"$work/ref-build.log"
    ref_program=$ref_tree/build/tests/e2e/campaign/campaign_program
fi
[ -n "$ref_program" ] || { echo "compare.sh: --ref-tree needs --ref-program" >&2; exit 2; }
common="--seed $seed --max-roads $roads --cuts 1000000 --verbose"
# shellcheck disable=SC2086  # the option lists are meant to split into words
python3 "$ref_tree/scripts/campaign" $common $ref_args --program "$ref_program" >"$work/reference.txt" 2>&1 &
reference=$!
# shellcheck disable=SC2086
python3 "$root/scripts/campaign" $common $args >"$work/this.txt" 2>&1 &
this=$!
wait $reference || true
wait $this || true
figures() {  # "SECONDS FAULTS" from a campaign's headline
    sed -n 's/^campaign seed [0-9]*, \([0-9]*\) s, \([0-9]*\) faults.*/\1 \2/p' "$1"
}
# shellcheck disable=SC2046  # two numbers each, split on purpose
set -- $(figures "$work/reference.txt") $(figures "$work/this.txt")
if [ $# -ne 4 ]; then
    echo "compare.sh: a side ended without its figures; see $work" >&2
    exit 1
fi
echo "reference ($ref: $ref_args): $1 s, $2 faults"
echo "this tree ($args): $3 s, $4 faults"
awk -v rs="$1" -v rf="$2" -v ts="$3" -v tf="$4" 'BEGIN {
    printf "seconds per fault: reference %.1f, this tree %.1f, ratio %.1f x\n", rs / rf, ts / tf, (rs / rf) / (ts / tf) }'
grep -h "VIOLATION" "$work/reference.txt" "$work/this.txt" || true
echo "(both outputs in $work)"
