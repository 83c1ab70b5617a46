#!/usr/bin/env bash
# Checksum throughput against `openssl dgst -sha256` on the same 1 GiB file in the same run (goal: ratio ≥ 0.95),
# and peak memory while hashing a 4 GiB file (goal: under 32 MiB). Prints figures; asserts nothing.
# Usage: bench/checksum.sh [BUILD_DIR]; without one, this checkout's build/ with the benchmark built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  build=$1
else
  build=$root/build
  "$root/scripts/build" bench_checksum > /dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/one-gib"
cat "$work/one-gib" > /dev/null  # warm the page cache for both readers alike

best_ref=999; best_ours=999
for round in 1 2 3 4 5; do
  t0=$(date +%s.%N); ref=$(openssl dgst -sha256 -r "$work/one-gib" | cut -d' ' -f1); t1=$(date +%s.%N)
  ref_s=$(echo "$t1 - $t0" | bc -l)
  # Both sides are timed the same way: the whole process, start to exit, from this shell.
  t0=$(date +%s.%N); out=$("$build/bench/bench_checksum" "$work/one-gib"); t1=$(date +%s.%N); ours=${out%% *}
  ours_s=$(echo "$t1 - $t0" | bc -l)
  [ "$ours" = "$ref" ] || { echo "digest mismatch: $ours vs $ref"; exit 1; }
  best_ref=$(echo "if ($ref_s < $best_ref) $ref_s else $best_ref" | bc -l)
  best_ours=$(echo "if ($ours_s < $best_ours) $ours_s else $best_ours" | bc -l)
done
printf 'checksum 1 GiB: openssl %.3f s, ours %.3f s, throughput ratio %.3f (goal >= 0.95)\n' \
  "$best_ref" "$best_ours" "$(echo "$best_ref / $best_ours" | bc -l)"

rm -f "$work/one-gib"
truncate -s 4G "$work/four-gib"
read -r _ four_s rss_kib < <("$build/bench/bench_checksum" "$work/four-gib")
printf 'checksum 4 GiB: %.3f s, peak RSS %.1f MiB (goal < 32 MiB)\n' "$four_s" "$(echo "$rss_kib / 1024" | bc -l)"
