#include "base/log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace plumtide::log {
namespace {

TEST(FormatAttrs, QuotesOnlyWhatNeedsIt) {
  struct Case {
    Attrs attrs;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{Attr::Str("path", "/a/b.json"), Attr::Int("n", -3), Attr::Bool("ok", true)},
       "path=/a/b.json n=-3 ok=true"},
      {{Attr::Str("error", "open x: no such file")}, R"(error="open x: no such file")"},
      {{Attr::Str("e", ""), Attr::Str("q", "a\"b"), Attr::Str("eq", "a=b"), Attr::Str("nl", "a\nb")},
       R"(e="" q="a\"b" eq="a=b" nl="a\nb")"},
      {{Attr::Str("zh", "保存失败"), Attr::Str("nbsp", "a\u00a0b")}, R"(zh=保存失败 nbsp="a\u00a0b")"},
      {{Attr::Str("my key", "v")}, R"("my key"=v)"},
      {{Attr::Str("path", "C:\\dir"), Attr::Str("zh", "目录\\子")}, R"(path=C:\dir zh=目录\子)"},
      {{Attr::Group("edit", {Attr::Str("name", "X"), Attr::Group("inner", {Attr::Int("k", 1)})}),
        Attr::Group("empty", {}), Attr::Str("after", "y")},
       "edit.name=X edit.inner.k=1 after=y"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAttrs(c.attrs), c.want);
}

TEST(FormatRecord, TextAndPlainLines) {
  Record r{std::chrono::system_clock::now(), Level::kWarn, "app: save appearance", {Attr::Str("error", "x y")}};
  std::string line = FormatRecord(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )"
                                                R"(level=WARN msg="app: save appearance" error="x y")")))
      << line;
  r.plain = true;
  r.message = "telemetry state: broken";
  line = FormatRecord(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d telemetry state: broken)")))
      << line;
}

TEST(Logger, LevelsAndSinks) {
  MemorySink sink;
  Logger logger(sink.sink(), Level::kInfo);
  logger.Debug("hidden");
  logger.Info("shown", {Attr::Int("n", 1)});
  logger.Error("app: save telemetry preference", {Attr::Str("error", "disk full")});
  logger.Plain("plain line");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[1].level, Level::kError);
  EXPECT_TRUE(records[2].plain);
  EXPECT_EQ(sink.Dump(), "INFO shown n=1\nERROR app: save telemetry preference error=disk full\nplain line\n");

  MemorySink debug_sink;
  Logger verbose(debug_sink.sink(), Level::kDebug);
  verbose.Debug("telemetry: send failed", {Attr::Str("path", "/v1/telemetry/ping")});
  EXPECT_EQ(debug_sink.records().size(), 1u);
  EXPECT_TRUE(verbose.Enabled(Level::kDebug));
  EXPECT_FALSE(logger.Enabled(Level::kDebug));
}

TEST(Logger, ConcurrentWritersLoseNothing) {
  MemorySink sink;
  Logger logger(sink.sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("m", {Attr::Int("t", t), Attr::Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink.records().size(), 1600u);
}

}  // namespace
}  // namespace plumtide::log
