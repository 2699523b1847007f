#include "base/encoding.h"

#include <set>

#include <gtest/gtest.h>

namespace plumtide::encoding {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    auto s = Base64Decode(c.std);
    ASSERT_TRUE(s) << c.std;
    EXPECT_EQ(*s, c.in);
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, c.in);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes = RandomBytes(n).value();
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)).value(), bytes);
  }
}

TEST(Base64, StrictDecoding) {
  const char* bad_std[] = {
      "Zg",          // padding missing
      "Zg=",         // short
      "Zm9v\n",      // blank
      "Zm 9v",
      "Zh==",        // unused bits set
      "Zm9=",        // unused bits set
      "Zm9v====",
      "Z===",
      "Zg==Zg==",    // padding in the middle
      "-_8=",        // URL alphabet
  };
  for (const char* c : bad_std) {
    auto r = Base64Decode(c);
    EXPECT_FALSE(r) << c;
    if (!r) {
      EXPECT_NE(r.error().Text().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
  const char* bad_url[] = {"Zg==", "Zm8=", "+/8", "Z", "Zm9vY", "Zh"};
  for (const char* c : bad_url) EXPECT_FALSE(Base64URLDecode(c)) << c;
  EXPECT_EQ(Base64Decode("Zm9vZ!==").error().Text(), "illegal base64 data at input byte 5");
  EXPECT_EQ(Base64URLDecode("Zm!v").error().Text(), "illegal base64 data at input byte 2");
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001abFF").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Text(), "encoding/hex: invalid byte: U+007A");
}

TEST(PercentEscape, KeepsUnreservedAndWhatItIsToldTo) {
  struct Case {
    std::string_view in;
    std::string_view keep;
    bool plus;
    const char* out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"AZaz09-._~", "", false, "AZaz09-._~"},
      {"a b&c=d/é", "", true, "a+b%26c%3Dd%2F%C3%A9"},
      {"a b", "", false, "a%20b"},
      {"$&+=:@ /", "$&+=:@", false, "$&+=:@%20%2F"},
      // Bytes outside ASCII are escaped whatever the locale, and a NUL is never kept.
      {"\xff\x80"sv, "", false, "%FF%80"},
      {"a\0b"sv, "\0"sv, false, "a%00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEscape(c.in, c.keep, c.plus), c.out) << c.out;
  }
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);

  Sha256Stream s;
  s.Update("a");
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(HexEncode(s.Final()), Sha256Hex("abc"));
  s.Update("abc");  // Final starts a new digest
  EXPECT_EQ(HexEncode(s.Final()), Sha256Hex("abc"));
}

TEST(Random, BytesAndHex) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  EXPECT_EQ(RandomBytes(32).value().size(), 32u);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(RandomHex(16));
  EXPECT_EQ(seen.size(), 20u);
  for (const std::string& h : seen) {
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace plumtide::encoding
