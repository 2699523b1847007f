#include "base/filetree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace plumtide::embedded {
const base::FileTree& base_test_tree();
}

namespace plumtide::base {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// The same checks over both kinds of tree.
void CheckTree(const FileTree& tree, std::string_view bytes_bin) {
  EXPECT_EQ(tree.Paths(), (Names{"a.txt", "empty.txt", "sub/bytes.bin", "sub/deeper/c.json", "with space/b.txt"}));
  EXPECT_EQ(tree.Read("a.txt"), "hello\n");
  ASSERT_TRUE(tree.Read("empty.txt").has_value());  // present, zero bytes
  EXPECT_EQ(tree.Read("empty.txt")->size(), 0u);
  EXPECT_EQ(tree.Read("sub/bytes.bin"), bytes_bin);
  EXPECT_EQ(tree.Read("with space/b.txt"), "x");
  for (const char* missing : {"", "sub", "sub/", "A.txt", "a.txt/", "/a.txt", "sub/deeper/c.jso"}) {
    EXPECT_FALSE(tree.Read(missing).has_value()) << missing;
  }
  EXPECT_EQ(tree.List(""), (Names{"a.txt", "empty.txt"}));
  EXPECT_EQ(tree.List("/"), (Names{"a.txt", "empty.txt"}));
  EXPECT_EQ(tree.List("sub"), (Names{"bytes.bin"}));
  EXPECT_EQ(tree.List("sub/"), (Names{"bytes.bin"}));
  EXPECT_EQ(tree.List("sub/deeper"), (Names{"c.json"}));
  EXPECT_EQ(tree.List("su"), Names{});
  EXPECT_EQ(tree.List("none"), Names{});
}

std::string AllBytes() {
  std::string b;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  return b;
}

TEST(FileTree, Memory) {
  MemoryFileTree tree({{"sub/deeper/c.json", "{\"k\":1}"}, {"a.txt", "hello\n"}, {"empty.txt", ""}});
  tree.Put("sub/bytes.bin", AllBytes());
  tree.Put("with space/b.txt", "x");
  CheckTree(tree, AllBytes());
}

TEST(FileTree, Embedded) { CheckTree(embedded::base_test_tree(), AllBytes()); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbedGenerator, RewritesOnlyWhenContentChanges) {
  fs::path work = fs::temp_directory_path() / ("plumtide-embed-" + plumtide::encoding::RandomHex(8));
  fs::create_directories(work / "in" / "d");
  std::ofstream(work / "in" / "d" / "f.txt") << "one";
  fs::path out = work / "out.cpp";
  auto run = [&] {
    std::string cmd = std::string(PLUMTIDE_EMBEDGEN) + " tree " + (work / "in").string() + " " + out.string();
    return std::system(cmd.c_str());
  };

  ASSERT_EQ(run(), 0);
  std::string first = Slurp(out);
  EXPECT_NE(first.find("\"d/f.txt\""), std::string::npos);
  auto stamp = fs::last_write_time(out);
  fs::last_write_time(out, stamp - std::chrono::hours(1));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(fs::last_write_time(out), stamp - std::chrono::hours(1));  // untouched

  std::ofstream(work / "in" / "d" / "f.txt") << "two";  // same size, other bytes
  ASSERT_EQ(run(), 0);
  EXPECT_NE(Slurp(out), first);

  EXPECT_NE(std::system((std::string(PLUMTIDE_EMBEDGEN) + " bad-name " + work.string() + " " +
                         (work / "x.cpp").string() + " 2>/dev/null")
                            .c_str()),
            0);
  fs::remove_all(work);
}

}  // namespace
}  // namespace plumtide::base
