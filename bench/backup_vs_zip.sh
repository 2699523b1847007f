#!/usr/bin/env bash
# The backup archive next to zip -1 on the same bytes: 2 GiB of generated objects and a million
# rows. Targets: the writer at least 80 % of zip -1's speed; peak RSS under 64 MB plus the
# largest Durable Object's rows (here all the rows).
#   bench/backup_vs_zip.sh [build dir] [work dir]
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d)}
bin="$build/bench/bench_backup"
trap 'rm -rf "$work"' EXIT
"$bin" gen "$work"
bytes=$(( $(du -sb "$work/objects" | cut -f1) + $(stat -c %s "$work/rows.jsonl") ))
rows_mib=$(( $(stat -c %s "$work/rows.jsonl") / 1048576 ))
cat "$work"/objects/* "$work/rows.jsonl" > /dev/null  # both sides read from the page cache
"$bin" write "$work"
start=$(date +%s.%N)
(cd "$work" && zip -q -1 -r zip-1.zip objects rows.jsonl)
end=$(date +%s.%N)
awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "zip-1  bytes=%.0f seconds=%.2f MB/s=%.1f\n", b, e - s, b / 1e6 / (e - s) }'
rm -f "$work/zip-1.zip"
"$bin" read "$work"
echo "rows of the largest object: ${rows_mib} MiB; archive $(stat -c %s "$work/backup.zip") bytes"
