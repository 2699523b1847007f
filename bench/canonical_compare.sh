#!/usr/bin/env bash
# CanonicalizeJSON side by side with its references, in one run, each ratio printed with the load:
#   1. repeated calls in one process on the generated 10 MiB document, against simdjson's DOM
#      parse + to_string and Boost.JSON's parse + serialize (no sorting) of the same bytes;
#   2. one call in a fresh process, against the same references and Python's json.loads +
#      json.dumps(sort_keys=True, separators=(",", ":")) (medians of several processes);
#   3. the 64 MiB document: repeated calls in one process against one call in a fresh process
#      (the reader keeps its working memory across calls);
#   4. peak RSS per input byte of a process that reads the 64 MiB document and writes its result,
#      against the references in the same program shape.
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

load() { cut -d' ' -f1 /proc/loadavg; }

# 1. Repeated calls (Google Benchmark, the implementations taking turns, the median of five).
read -r ours simd boost < <("$bin" --benchmark_min_time=1 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_format=json |
  python3 -c 'import json, statistics, sys
runs = [r for r in json.load(sys.stdin)["benchmarks"] if r.get("run_type") == "iteration"]
med = lambda name: statistics.median(r["bytes_per_second"] for r in runs if r["name"].startswith(name)) / 1e6
print("%.1f %.1f %.1f" % (med("BM_CanonicalizeJSON"), med("BM_SimdjsonDomToString"), med("BM_BoostParseSerialize")))')
echo "repeated calls, 10 MiB, MB/s:   CanonicalizeJSON $ours   simdjson $simd   Boost.JSON $boost" \
  "  ratios $(ratio "$ours" "$simd") (simdjson), $(ratio "$ours" "$boost") (Boost.JSON)   load $(load)"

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
: >"$dir/ours" >"$dir/simdjson" >"$dir/boost" >"$dir/python"
for _ in 1 2 3 4 5 6 7; do
  for impl in ours simdjson boost; do "$bin" --once="$dir/doc.json" --impl=$impl >>"$dir/$impl"; done
  python_once "$dir/doc.json" >>"$dir/python"
done
ours=$(median <"$dir/ours")
simd=$(median <"$dir/simdjson")
boost=$(median <"$dir/boost")
python=$(median <"$dir/python")
echo "one call, fresh process, MB/s:   CanonicalizeJSON $ours   simdjson $simd   Boost.JSON $boost   Python $python" \
  "  ratios $(ratio "$ours" "$simd") (simdjson), $(ratio "$ours" "$boost") (Boost.JSON), $(ratio "$ours" "$python") (Python)   load $(load)"

# 3. The 64 MiB document, warm against cold.
: >"$dir/cold"
warm=$("$bin" --mib=64 --benchmark_filter=BM_CanonicalizeJSON --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_format=json |
  python3 -c 'import json, statistics, sys
runs = [r for r in json.load(sys.stdin)["benchmarks"] if r.get("run_type") == "iteration"]
print("%.1f" % (statistics.median(r["bytes_per_second"] for r in runs) / 1e6))')
for _ in 1 2 3 4 5; do "$bin" --once="$dir/big.json" --impl=ours >>"$dir/cold"; done
cold=$(median <"$dir/cold")
echo "64 MiB, MB/s:   repeated calls $warm   one call, fresh process $cold   ratio $(ratio "$warm" "$cold")   load $(load)"

# 4. Peak RSS per input byte on the 64 MiB document.
ours=$("$bin" --rss="$dir/big.json" --impl=ours)
simd=$("$bin" --rss="$dir/big.json" --impl=simdjson)
boost=$("$bin" --rss="$dir/big.json" --impl=boost)
echo "peak RSS per input byte, 64 MiB:   CanonicalizeJSON $ours   simdjson $simd   Boost.JSON $boost" \
  "  ratios $(ratio "$ours" "$simd") (simdjson), $(ratio "$ours" "$boost") (Boost.JSON)"
