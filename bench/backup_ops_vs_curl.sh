#!/usr/bin/env bash
# Export and restore through the bot in workerd on loopback, each beside curl on the same bot in
# the same run (bench_backup_ops prints ours, curl's and the ratio of the medians):
#   256 MiB of objects and 200,000 rows, three rounds: the restore against its floor (curl
#     downloading what the pre-restore snapshot downloads plus uploading what the restore
#     uploads), the export's rows phase against curl replaying its page requests, the object
#     phase with the finished archive's check against curl downloading the objects;
#   100 MiB and 1 GiB, one export each, and a 4.4 GB archive of 42 objects of 100 MiB written
#     by the export and opened by Inspect (about 9 GB of disk; skipped with a line saying so when
#     there is less): the peak RSS of export, inspect and restore at each size; the 1 GiB and
#     4.4 GB restores run three rounds (BENCH_RESTORE_ROUNDS), ours and curl's taking turns at
#     going first.
# Targets: the restore within 1.03x of its floor at 1 GiB and at 4.4 GB; the rows phase, its dry
# run included, at most curl's time; the object phase at least 80 % of curl's rate; peak RSS at
# 1 GiB and at 4.4 GB within 10 % of the peak at 100 MiB.
#   bench/backup_ops_vs_curl.sh [build dir]
set -euo pipefail
build=${1:-build}
"$build/bench/bench_backup_ops" 256 200000 8 3
"$build/bench/bench_backup_ops" 100 200000 8 1
BENCH_RESTORE_ROUNDS=${BENCH_RESTORE_ROUNDS:-3} "$build/bench/bench_backup_ops" 1024 200000 8 1
BENCH_RESTORE_ROUNDS=${BENCH_RESTORE_ROUNDS:-3} "$build/bench/bench_backup_ops" 4200 200000 100 1
