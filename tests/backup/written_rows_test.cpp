// The dry run of the rows an export writes, fed as the export feeds it: the bytes waiting for it
// stay within a bound however fast they come, and a table loads whatever its size, its database
// growing with the bytes that arrive.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <string>

#include "backup/archive.h"
#include "backup/checks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLUMTIDE_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLUMTIDE_SANITIZED_HEAP 1
#endif
#endif
#ifdef PLUMTIDE_SANITIZED_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace plumtide::backup {
namespace {

// Bytes of the heap in use now.
size_t HeapInUse() {
#ifdef PLUMTIDE_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Hands `rows` copies of `line` to the check as the export's writer does: in batches of
// kRowBatchBytes, cut wherever a batch ends. `after` runs after each batch.
template <class After>
void FeedRows(WrittenRowsCheck& check, const std::string& line, int64_t rows, After after) {
  std::string batch;
  for (int64_t i = 0; i < rows; ++i) {
    batch += line;
    batch += '\n';
    while (batch.size() >= kRowBatchBytes) {
      check.Bytes(std::string_view(batch).substr(0, kRowBatchBytes));
      batch.erase(0, kRowBatchBytes);
      after();
    }
  }
  if (!batch.empty()) check.Bytes(batch);
}

// The export's thread writes far faster than each row loads (every row's CHECK builds a value of
// 100 kB, and its line is mostly blanks): the bytes it hands over wait in a queue of a few
// batches, so the heap grows by that much, not by the table.
TEST(WrittenRowsCheckTest, TheBytesWaitingForTheDryRunStayBounded) {
  WrittenRowsCheck check(Background());
  const DBSchema schema{{{"m", "CREATE TABLE m (a, CHECK (length(printf('%.*c', 100000, 'x')) > 0))", false}}, {}};
  ASSERT_TRUE(check.BeginObject("task", "t1", schema));
  check.BeginTable();
  const std::string line = R"({"a":1)" + std::string(16 << 10, ' ') + "}";
  constexpr int64_t kRows = 2048;  // 32 MiB
  const size_t before = HeapInUse();
  size_t most = before;
  FeedRows(check, line, kRows, [&] { most = std::max(most, HeapInUse()); });
  EXPECT_LT(most - before, size_t{12} << 20) << "bytes held beside the dry run";
  EXPECT_TRUE(check.Failed());
  check.EndTable(kRows);
  check.EndObject();
}

// A table's bytes raise the dry run's page limit as they arrive: a table of 24 MiB loads, far
// past what the limit of an empty table allows, and one row over what was written still fails.
TEST(WrittenRowsCheckTest, ALargeTableLoadsAsItsBytesArrive) {
  const DBSchema schema{{{"m", "CREATE TABLE m (a TEXT)", false}}, {}};
  const std::string line = R"({"a":")" + std::string(4000, 'x') + R"("})";
  constexpr int64_t kRows = 6000;  // 24 MiB
  for (int64_t stated : {kRows, kRows + 1}) {
    SCOPED_TRACE(stated);
    WrittenRowsCheck check(Background());
    ASSERT_TRUE(check.BeginObject("task", "t1", schema));
    check.BeginTable();
    FeedRows(check, line, kRows, [] {});
    check.EndTable(stated);
    check.EndObject();
    Status st = check.Finish();
    if (stated == kRows) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "BACKUP_INVALID: task t1: table entry do/task/t1/m.jsonl has 6000 rows, manifest says 6001");
    }
  }
}

}  // namespace
}  // namespace plumtide::backup
