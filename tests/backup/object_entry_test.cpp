// Object entries are compressed in chunks side by side on the writer's threads: the pieces must
// join into one entry that the real reader and unzip accept, whatever the object's size against
// the chunk size and however its stream hands out the bytes.
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/archive_fixture.h"
#include "backup/deflate_pool.h"
#include "backup/names.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;
using testing::MinimalManifest;

// Hands its bytes out at most `step` at a time, and fails once `fail_at` bytes are out.
class Trickle final : public ByteStream {
 public:
  Trickle(std::string d, size_t step, size_t fail_at = SIZE_MAX)
      : d_(std::move(d)), step_(step), fail_at_(fail_at) {}
  Expected<size_t> Read(char* b, size_t n) override {
    if (pos_ >= fail_at_) return Fail("connection reset by the bot");
    size_t k = std::min({n, step_, d_.size() - pos_, fail_at_ - pos_});
    std::memcpy(b, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Close() override { return Ok(); }

 private:
  std::string d_;
  size_t step_, fail_at_, pos_ = 0;
};

// Runs of random bytes between runs of text, so that both stored and coded blocks come out.
std::string MixedBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed | 1;
  for (size_t i = 0; i < n; ++i) {
    if ((i / 3000) % 3 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[i] = static_cast<char>(x);
    } else {
      out[i] = "the bot said hello to the channel\n"[i % 34];
    }
  }
  return out;
}

std::string Drain(ByteStream& s) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = s.Read(buf.data(), buf.size());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

class ObjectEntryTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = testing::TempDir();
  fs::path path = dir / "backup.zip";
};

TEST_F(ObjectEntryTest, ChunkEdgesRoundTripThroughTheReaderAndUnzip) {
  constexpr size_t C = kDeflateChunkBytes;
  struct Case {
    std::string name;
    size_t size;
    size_t step;  // the largest read the stream answers
  };
  const std::vector<Case> cases = {
      {"empty", 0, 1 << 20},
      {"one byte", 1, 1 << 20},
      {"one short of a chunk", C - 1, 1 << 20},
      {"exactly one chunk", C, 1 << 20},
      {"one past a chunk", C + 1, 1 << 20},
      {"exactly two chunks, read in odd pieces", 2 * C, 7919},
      {"two chunks and a byte, read in odd pieces", 2 * C + 1, 7919},
      {"more chunks than are ever in flight", 41 * C + 123, 1 << 20},
  };
  Manifest m = MinimalManifest();
  std::vector<std::string> data;
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer) << writer.error().Text();
  ASSERT_TRUE((*writer)->Table("butler", "", "state"));
  ASSERT_TRUE((*writer)->Table("channel", "", "__kv"));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    data.push_back(MixedBytes(cases[i].size, i + 1));
    const std::string key = "files/" + std::to_string(i);
    const std::string entry = *checkedObjectEntry(static_cast<int>(i) + 1);
    const auto size = static_cast<int64_t>(cases[i].size);
    Trickle in(data.back(), cases[i].step);
    ASSERT_TRUE((*writer)->Object(key, entry, size, "", in));
    m.r2.objects.push_back({key, entry, size, ""});
    m.r2.bytes += size;
  }
  ASSERT_TRUE((*writer)->Finish(m));

  EXPECT_EQ(std::system(fmt::format("unzip -tqq '{}'", path.string()).c_str()), 0);
  auto reader = OpenArchive(Context(), path);  // reads every object through, CRC-32 and size
  ASSERT_TRUE(reader) << reader.error().Text();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const R2Item& item = m.r2.objects[i];
    auto stream = (*reader)->Object(item.key, item.entry, item.size, "");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(Drain(**stream) == data[i]);
    EXPECT_TRUE((*stream)->Close());
  }
  unzFile z = unzOpen64(path.c_str());
  ASSERT_NE(z, nullptr);
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    unz_file_info64 info{};
    char name[256];
    unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    EXPECT_EQ(info.compression_method, 8) << name;
    EXPECT_EQ(info.dosDate, 0u) << name;
  }
  unzClose(z);
}

TEST_F(ObjectEntryTest, StreamFailingMidwayLeavesNoArchive) {
  const std::string bytes = MixedBytes(6 * kDeflateChunkBytes, 9);
  auto writer = NewWriter(path);
  ASSERT_TRUE(writer);
  const fs::path temp = (*writer)->tempPath();
  Trickle in(bytes, 1 << 20, 3 * kDeflateChunkBytes + 17);
  auto s = (*writer)->Object("k", "r2/000001", static_cast<int64_t>(bytes.size()), "", in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "backup: write object entry: connection reset by the bot");
  ASSERT_TRUE((*writer)->Abort());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace plumtide::backup
