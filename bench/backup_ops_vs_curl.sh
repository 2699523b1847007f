#!/usr/bin/env bash
# Export and restore through the bot in workerd on loopback at 100 MiB and at 1 GiB of bucket
# objects (with 200,000 rows), each beside curl downloading the same objects from the same bot.
# Targets: the export's object phase at least 80 % of curl's rate; peak RSS at 1 GiB within
# 10 % of the peak at 100 MiB.
#   bench/backup_ops_vs_curl.sh [build dir]
set -euo pipefail
build=${1:-build}
for mib in 100 1024; do
  "$build/bench/bench_backup_ops" "$mib" 200000
done
