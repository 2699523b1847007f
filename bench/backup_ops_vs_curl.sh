#!/usr/bin/env bash
# Export and restore through the bot in workerd on loopback at 100 MiB and at 1 GiB of bucket
# objects (with 200,000 rows), each beside curl downloading the same objects from the same bot,
# then a 4.4 GB archive of 42 objects of 100 MiB written by the export and opened by Inspect
# (about 9 GB of disk; skipped with a line saying so when there is less).
# Targets: the export's object phase, with the check of the finished archive, at least 80 % of
# curl's rate; peak RSS at 1 GiB and at 4.4 GB within 10 % of the peak at 100 MiB.
#   bench/backup_ops_vs_curl.sh [build dir]
set -euo pipefail
build=${1:-build}
for mib in 100 1024; do
  "$build/bench/bench_backup_ops" "$mib" 200000
done
"$build/bench/bench_backup_ops" 4200 200000 100
