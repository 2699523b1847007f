#include "base/text.h"

#include <gtest/gtest.h>

namespace plumtide::text {
namespace {

TEST(Capped, KeepsShortInputsAndCutsLongOnesOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…"},
      {"ab中文", 4, "ab…"},  // "中" is three bytes: it does not fit whole
      {"中文", 3, "中…"},
  };
  for (const Case& c : cases) EXPECT_EQ(Capped(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(Capped(std::string(50 << 20, 'a')), std::string(kMaxEchoedBytes, 'a') + "…");
}

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"é中文😀", "\"é中文😀\""},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xe4\xb8", R"("\xe4\xb8")"},          // truncated sequence
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},  // format characters
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Forms, ListAndMap) {
  EXPECT_EQ(ListForm({}), "[]");
  EXPECT_EQ(ListForm({"1", "2", "3"}), "[1 2 3]");
  EXPECT_EQ(MapForm({}), "map[]");
  EXPECT_EQ(MapForm({{"b", "2"}, {"a", "1"}, {"B", "x y"}}), "map[B:x y a:1 b:2]");
}

TEST(Helpers, SplitTrimReplace) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a,", ','), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ReplaceAll("aXbXXc", "X", "--"), "a--b----c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Helpers, CaseAndPrefixes) {
  EXPECT_EQ(ToLowerASCII("AbC-É"), "abc-É");
  EXPECT_TRUE(EqualFoldASCII("AccountID", "accountid"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // '[' + 32 is '{': only letters fold
  EXPECT_TRUE(HasPrefix("env:X", "env:"));
  EXPECT_FALSE(HasPrefix("en", "env:"));
  EXPECT_TRUE(HasSuffix("a.json", ".json"));
}

TEST(Helpers, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("é中😀"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xe4\xb8"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace plumtide::text
