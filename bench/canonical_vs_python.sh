#!/usr/bin/env bash
# CanonicalizeJSON against Python's C-accelerated json.loads + json.dumps(sort_keys=True,
# separators=(",", ":")) on the same generated 10 MiB document, one after the other in one run.
#   bench/canonical_vs_python.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bench/canonical_bench
[ -x "$bin" ] || { echo "no $bin: build the tree first (cmake --build $build --target canonical_bench)"; exit 1; }

doc=$(mktemp)
trap 'rm -f "$doc"' EXIT
"$bin" --dump="$doc"

ours=$("$bin" --benchmark_filter=BM_CanonicalizeJSON --benchmark_min_time=3 --benchmark_format=json |
  python3 -c 'import json, sys
runs = json.load(sys.stdin)["benchmarks"]
print("%.1f" % (max(r["bytes_per_second"] for r in runs) / 1e6))')

python=$(python3 - "$doc" <<'PY'
import json, sys, time
data = open(sys.argv[1], "rb").read()
best = None
for _ in range(5):
    start = time.perf_counter()
    json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"))
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print("%.1f" % (len(data) / best / 1e6))
PY
)

size=$(stat -c %s "$doc")
echo "document: $size bytes"
echo "CanonicalizeJSON:                   $ours MB/s"
echo "Python json.loads + json.dumps:     $python MB/s"
python3 -c "print('ratio: %.2fx' % ($ours / $python))"
