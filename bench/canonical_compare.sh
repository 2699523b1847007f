#!/usr/bin/env bash
# CanonicalizeJSON side by side with its references, in one run, each ratio printed:
#   1. repeated calls in one process on the generated 10 MiB document, against Boost.JSON
#      parse + serialize (no sorting) of the same bytes;
#   2. one call in a fresh process, against Boost.JSON the same way and Python's json.loads +
#      json.dumps(sort_keys=True, separators=(",", ":")) (medians of several processes);
#   3. peak RSS per input byte of a process that reads a 64 MiB document and writes its result,
#      against Boost.JSON in the same program shape.
#   bench/canonical_compare.sh [build-dir]     (default: build; a Release-like build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bench/canonical_bench
[ -x "$bin" ] || { echo "no $bin: build the tree first (cmake --build $build --target canonical_bench)"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" --dump="$dir/doc.json"
"$bin" --dump="$dir/big.json" --mib=64

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

echo "document: $(stat -c %s "$dir/doc.json") bytes; large document: $(stat -c %s "$dir/big.json") bytes"
echo

# 1. Repeated calls (Google Benchmark, the best of three repetitions each).
read -r ours boost < <("$bin" --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_format=json |
  python3 -c 'import json, sys
runs = [r for r in json.load(sys.stdin)["benchmarks"] if r.get("run_type") == "iteration"]
best = lambda name: max(r["bytes_per_second"] for r in runs if r["name"].startswith(name)) / 1e6
print("%.1f %.1f" % (best("BM_CanonicalizeJSON"), best("BM_BoostParseSerialize")))')
echo "repeated calls, MB/s:   CanonicalizeJSON $ours   Boost.JSON $boost   ratio $(ratio "$ours" "$boost")"

# 2. One call in a fresh process, the implementations taking turns.
python_once() {
  python3 - "$1" <<'PY'
import json, sys, time
data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"))
print("%.1f" % (len(data) / (time.perf_counter() - start) / 1e6))
PY
}
: >"$dir/ours" >"$dir/boost" >"$dir/python"
for _ in 1 2 3 4 5 6 7; do
  "$bin" --once="$dir/doc.json" --impl=ours >>"$dir/ours"
  "$bin" --once="$dir/doc.json" --impl=boost >>"$dir/boost"
  python_once "$dir/doc.json" >>"$dir/python"
done
ours=$(median <"$dir/ours")
boost=$(median <"$dir/boost")
python=$(median <"$dir/python")
echo "one call, fresh process, MB/s:   CanonicalizeJSON $ours   Boost.JSON $boost   Python $python" \
  "  ratios $(ratio "$ours" "$boost") (Boost.JSON), $(ratio "$ours" "$python") (Python)"

# 3. Peak RSS per input byte on the 64 MiB document.
ours=$("$bin" --rss="$dir/big.json" --impl=ours)
boost=$("$bin" --rss="$dir/big.json" --impl=boost)
echo "peak RSS per input byte, 64 MiB:   CanonicalizeJSON $ours   Boost.JSON $boost   ratio $(ratio "$ours" "$boost")"
