// CanonicalizeJSON over a generated document (10 MiB unless told): wide objects with members in
// random order, deep nesting, long strings (escapes, non-ASCII text) and many numbers of every
// form, side by side with two references on the same bytes: simdjson's DOM parse + to_string and
// Boost.JSON's parse + serialize (neither sorts). simdjson's parser is kept across calls, as it is
// meant to be used.
//
//   canonical_bench [--mib=N]                runs the benchmarks (bytes_per_second: throughput)
//   canonical_bench --dump=<file> [--mib=N]  writes the document and exits
//   canonical_bench --once=<file> --impl=ours|simdjson|boost
//                                            one call on the file's bytes; prints its MB/s
//   canonical_bench --rss=<file> --impl=ours|simdjson|boost
//                                            reads the file, writes the result to /dev/null and
//                                            prints the peak RSS per input byte
// bench/canonical_compare.sh runs them all and prints the ratios.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <simdjson.h>

#include "domain/canonical.h"

namespace {

class Generator {
 public:
  std::string Document(size_t target_size) {
    out_.reserve(target_size + (1 << 16));
    out_ += '{';
    size_t section = 0;
    while (out_.size() < target_size) {
      if (section) out_ += ',';
      out_ += "\"section";
      out_ += std::to_string(section);
      out_ += "\":";
      switch (section++ % 4) {
        case 0: Wide(); break;
        case 1: Deep(); break;
        case 2: Numbers(); break;
        case 3: Texts(); break;
      }
    }
    out_ += '}';
    return std::move(out_);
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Str(size_t len) {
    static const char* const kPieces[] = {"config", " ", "model", "-", "telegram", "_", "网关", "配置",
                                          "\\n", "\\\"", "\\u00e9", "<tag>", "&", "\\/", "\\t", "value",
                                          "é", "😀", "0123456789", "abcdefghijklmnopqrstuvwxyz"};
    out_ += '"';
    size_t start = out_.size();
    while (out_.size() - start < len) out_ += kPieces[Pick(std::size(kPieces))];
    out_ += '"';
  }

  void Number() {
    switch (Pick(6)) {
      case 0: out_ += std::to_string(static_cast<int64_t>(rng_() % 2'000'000'000'000) - 1'000'000'000'000); break;
      case 1: out_ += std::to_string(Pick(1000)); break;
      case 2: out_ += std::to_string(Pick(100000)) + "." + std::to_string(Pick(100000)); break;
      case 3: out_ += std::to_string(Pick(10)) + "." + std::to_string(Pick(1000)) + "e-" + std::to_string(Pick(300)); break;
      case 4: out_ += "-" + std::to_string(Pick(1000)) + "E+" + std::to_string(Pick(300)); break;
      case 5: out_ += Pick(2) ? "-0" : "0.10"; break;
    }
  }

  // Member names in random order; unique within the object.
  void Key(size_t i) {
    static const char* const kNames[] = {"id", "name", "provider", "model", "baseUrl", "headers",
                                         "enabled", "telegramUserIds", "mcpServers", "zeta", "Alpha",
                                         "ümlaut", "_private", "x-api-key", "timeoutMs", "retries"};
    out_ += '"';
    out_ += kNames[Pick(std::size(kNames))];
    out_ += std::to_string(i * 7919 % 1000003);
    out_ += "\":";
  }

  void Scalar() {
    switch (Pick(5)) {
      case 0: Str(4 + Pick(40)); break;
      case 1: case 2: Number(); break;
      case 3: out_ += Pick(2) ? "true" : "false"; break;
      case 4: out_ += "null"; break;
    }
  }

  void Wide() {
    out_ += '[';
    for (int r = 0; r < 400; ++r) {
      if (r) out_ += ',';
      out_ += '{';
      size_t n = 20 + Pick(40);
      for (size_t i = 0; i < n; ++i) {
        if (i) out_ += ',';
        Key(Pick(1 << 20) * 64 + i);
        if (Pick(8) == 0) {
          out_ += '[';
          for (int k = 0; k < 5; ++k) {
            if (k) out_ += ',';
            Scalar();
          }
          out_ += ']';
        } else {
          Scalar();
        }
      }
      out_ += '}';
    }
    out_ += ']';
  }

  void Deep() {
    out_ += '[';
    for (int chain = 0; chain < 40; ++chain) {
      if (chain) out_ += ',';
      int depth = 50 + static_cast<int>(Pick(150));
      for (int d = 0; d < depth; ++d) {
        out_ += '{';
        Key(2 * static_cast<size_t>(d) + 1);
        Scalar();
        out_ += ',';
        Key(2 * static_cast<size_t>(d));
        if (d % 3 == 0) out_ += '[';
      }
      out_ += "null";
      for (int d = depth - 1; d >= 0; --d) {
        if (d % 3 == 0) out_ += ']';
        out_ += '}';
      }
    }
    out_ += ']';
  }

  void Numbers() {
    out_ += '[';
    for (int i = 0; i < 20000; ++i) {
      if (i) out_ += ',';
      Number();
    }
    out_ += ']';
  }

  void Texts() {
    out_ += '{';
    for (int i = 0; i < 60; ++i) {
      if (i) out_ += ',';
      Key(static_cast<size_t>(i));
      Str(500 + Pick(4000));
    }
    out_ += '}';
  }

  std::mt19937_64 rng_{20261215};
  std::string out_;
};

size_t document_mib = 10;

const std::string& Document() {
  static const std::string doc = Generator().Document(document_mib << 20);
  return doc;
}

void BM_CanonicalizeJSON(benchmark::State& state) {
  const std::string& doc = Document();
  if (auto check = plumtide::domain::CanonicalizeJSON(doc); !check) {
    state.SkipWithError(check.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = plumtide::domain::CanonicalizeJSON(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_CanonicalizeJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: Boost.JSON reading the bytes into its value and writing them back unsorted,
// with the nesting limit of our reader.
std::string BoostParseSerialize(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 1000;
  return boost::json::serialize(boost::json::parse(text, {}, options));
}

void BM_BoostParseSerialize(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto out = BoostParseSerialize(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference to beat: simdjson reading the bytes into its DOM (its parser and buffers kept from
// call to call; the text copied into its padded buffer, as any text without padding must be) and
// writing them back with to_string.
std::string SimdjsonDomToString(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto error = parser.parse(text.data(), text.size(), true).get(doc)) {
    std::fprintf(stderr, "canonical_bench: simdjson: %s\n", simdjson::error_message(error));
    std::exit(1);
  }
  return simdjson::to_string(doc);
}

void BM_SimdjsonDomToString(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto out = SimdjsonDomToString(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_SimdjsonDomToString)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One call of the chosen implementation on the file's bytes.
std::string Transform(std::string_view impl, const std::string& text) {
  if (impl == "boost") return BoostParseSerialize(text);
  if (impl == "simdjson") return SimdjsonDomToString(text);
  auto out = plumtide::domain::CanonicalizeJSON(text);
  if (!out) {
    std::fprintf(stderr, "canonical_bench: %s\n", out.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*out);
}

int Once(const char* path, std::string_view impl) {
  std::string text = ReadFile(path);
  auto start = std::chrono::steady_clock::now();
  std::string out = Transform(impl, text);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(out);
  std::printf("%.1f\n", static_cast<double>(text.size()) / took.count() / 1e6);
  return 0;
}

int PeakRSS(const char* path, std::string_view impl) {
  std::string text = ReadFile(path);
  std::string out = Transform(impl, text);
  if (FILE* sink = std::fopen("/dev/null", "wb")) {
    std::fwrite(out.data(), 1, out.size(), sink);
    std::fclose(sink);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.2f\n", static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(text.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dump = nullptr;
  const char* once = nullptr;
  const char* rss = nullptr;
  std::string_view impl = "ours";
  int kept = 1;  // the arguments left for Google Benchmark
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      dump = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--once=", 7) == 0) {
      once = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--rss=", 6) == 0) {
      rss = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--impl=", 7) == 0) {
      impl = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--mib=", 6) == 0) {
      document_mib = std::strtoul(argv[i] + 6, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (dump) {
    std::ofstream out(dump, std::ios::binary);
    out << Document();
    return out.flush() ? 0 : 1;
  }
  if (once) return Once(once, impl);
  if (rss) return PeakRSS(rss, impl);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
