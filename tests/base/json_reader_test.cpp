// The fast readers (the value reader and the canonical writer that reads its text itself) against
// the reference reader they fall back on: every text gives the same value, in the same member
// order, or the same error.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_detail.h"
#include "base/json_spliced.h"

namespace plumtide::json {
namespace {

std::string Outcome(const Expected<Value>& v) {
  return v ? WriteCompact(*v) : "ERR " + v.error().Text();
}

std::string Outcome(const Expected<std::string>& s) { return s ? *s : "ERR " + s.error().Text(); }

void ExpectSameAsReference(const std::string& in) {
  auto reference = detail::ParseReference(in, {});
  auto fast = Parse(in);
  EXPECT_EQ(Outcome(fast), Outcome(reference)) << in;
  if (fast && reference) {
    EXPECT_TRUE(Equal(*fast, *reference)) << in;
  }
  auto canonical = reference ? WriteCanonical(*reference) : Expected<std::string>(Fail(reference.error()));
  EXPECT_EQ(Outcome(Canonicalize(in)), Outcome(canonical)) << in;
  // The text read as a document and written from its view, alone and where a value stands in
  // a value's member.
  Document doc;
  if (!doc.Read(in)) return;
  ASSERT_TRUE(reference) << in;
  EXPECT_EQ(Outcome(WriteCanonical(Spliced(doc.root()))), Outcome(canonical)) << in;
  Value outer = Value::Object();
  outer.Set("z", Value::Int(1));
  outer.Set("a", Value());
  constexpr std::string_view kPath[] = {"a"};
  const Spliced::Splice splices[] = {{kPath, doc.root()}};
  const Spliced spliced(outer, splices);
  Value built = outer;
  built.Set("a", *reference);
  EXPECT_EQ(Outcome(WriteCanonical(spliced)), Outcome(WriteCanonical(built))) << in;
  EXPECT_TRUE(Equal(spliced.ToValue(), built)) << in;
}

TEST(JsonReader, NumbersAtTheEdgesOfTheDoubleRange) {
  const std::string nines(309, '9');
  const std::string cases[] = {
      "0", "-0", "0.0", "-0.000e99999", "0e00000000000000000005", "7", "-12", "1.5", "1E2", "1e+2",
      "1e-2", "2.5E-3", "1.5e308", "1.8e308", "17976931348623157e292", "17976931348623159e292",
      "0.00001e313", "0.0001e313", "0.001e313", "1" + std::string(308, '0'), "2" + std::string(308, '0'),
      nines, nines + "9", "1e-99999", "1e99999", "1e123456", "1e999999999999", "0.1e000000000000309",
      "[1.7976931348623157e308,-1.7976931348623157e308,5e-324,1e-400]",
      // Not numbers.
      "01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "1.5.3", "[1x]", "[--1]", "0x10", "1 2",
  };
  for (const std::string& c : cases) ExpectSameAsReference(c);
}

TEST(JsonReader, StringsEscapesAndUTF8) {
  const std::string cases[] = {
      R"("")", R"("plain text")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001F\u007f")",
      R"("\u00e9\u00E9é")", R"("\ud83d\ude00😀")", R"("\uD83D\uDE00")", R"("<a href='x'>&amp;</a>")",
      "\"\xE2\x80\xA8 \xE2\x80\xA9\"", R"("\u2028\u2029")", R"("escape at the end\n")",
      R"("\nescape at the start")", "\"\xE7\xBD\x91\xE5\x85\xB3\\u00e9\"",
      // Not for the fast reader: invalid UTF-8 and broken surrogates.
      "\"\xFF\"", "\"a\xC3\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"", "\"\xE0\x9F\xBF\"", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      R"("\ud800x")", R"("\u12")", R"("\x")", "\"tab\tinside\"", "\"open",
      R"({"\u00e9":1,"e\u0301":2,"é":3})",
  };
  for (const std::string& c : cases) ExpectSameAsReference(c);
}

// Each piece that the readers and the quoted form treat byte by byte, at every offset around the
// 8- and 16-byte blocks that plain runs are skipped in, inside a string value and a member name,
// alone, next to another such piece and at the end of the text.
TEST(JsonReader, SpecialBytesAtEveryOffsetOfABlock) {
  const std::string pieces[] = {
      R"(\n)", R"(\")", R"(\\)", R"(\/)", R"(\b)", R"(\f)", R"(\r)", R"(\t)", R"(\u0000)", R"(\u0008)",
      R"(\u001f)", R"(\u001F)", R"(\u0022)", R"(\u005C)", R"(\u002f)", R"(\u003c)", R"(\u003E)", R"(\u0026)",
      R"(\u0041)", R"(\u007f)", R"(\u00e9)", R"(\u07ff)", R"(\u0800)", R"(\u2028)", R"(\u2029)", R"(\u202A)",
      R"(\uffff)", R"(\ud83d\ude00)", R"(\uDBFF\uDFFF)", "<", ">", "&", "\x7f", "\xC3\xA9", "\xE7\xBD\x91",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      // Not for the fast reader: raw controls, broken UTF-8 and escapes, lone surrogates.
      "\x01", "\t", "\x1f", "\xC3", "\xE2\x80", "\xF0\x9F\x98", "\xED\xA0\x80", "\x80",
      R"(\ud83d)", R"(\ude00)", R"(\ud83dx)", R"(\ud83d\u0041)", R"(\u12g4)", R"(\q)",
  };
  for (const std::string& piece : pieces) {
    for (size_t at = 0; at <= 18; ++at) {
      const std::string before(at, 'a');
      const std::string text = before + piece + "bc" + piece + std::string(24 - at, 'z');
      ExpectSameAsReference("\"" + text + "\"");
      ExpectSameAsReference("\"" + before + piece + "\"");
      ExpectSameAsReference(R"({"m":")" + text + R"(",")" + text + R"(":[")" + piece + R"("],")" + piece + R"(":1})");
    }
    // Texts made of nothing else, whose written form is longer than the input (up to six times).
    std::string only;
    for (int k = 0; k < 40; ++k) only += piece;
    ExpectSameAsReference("[\"" + only + "\",{\"" + only + "\":\"" + only + "\"}]");
  }
}

// Member names are ordered by their characters, whatever their escapes in the input.
TEST(JsonReader, NamesSortByTheirCharacters) {
  const std::string cases[] = {
      R"({"\u0022":1,"#":2,"!":3,"\\":4,"[":5,"]":6})", R"({"<":1,"\u003c":2,";":3,"=":4})",
      R"({"\u00e9":1,"\u00e8":2,"\u00ea":3,"\ud83d\ude00":4,"\uffff":5})",
      R"({"a\nb":1,"a\u000bb":2,"a\tb":3,"a b":4})", "{\"\xE2\x80\xA8\":1,\"\\u2027\":2,\"\\u2029\":3}",
  };
  for (const std::string& c : cases) ExpectSameAsReference(c);
  // Names that agree on their first eight bytes, of every length around sixteen, repeated and in
  // both orders; the objects near the end of the text and followed by more of it.
  const std::string tails[] = {"", "0", "00", "1", "01", "10", "~", "\xC3\xA9", "\\u0000", "\\u00e9", "<",
                               "0000000", "00000000", "000000000", "0000000~", "00000001", "000000010"};
  std::string forward, backward;
  for (const std::string& tail : tails) {
    forward += R"("abcdefgh)" + tail + R"(":1,)";
    backward = R"("abcdefgh)" + tail + R"(":2,)" + backward;
  }
  const std::string members = forward + backward + forward;
  const std::string object = "{" + members.substr(0, members.size() - 1) + "}";
  ExpectSameAsReference(object);
  ExpectSameAsReference("[" + object + ",\"" + std::string(40, 'x') + "\"]");
}

// Texts that are their own canonical text, and texts one detail away from it: the parts of a text
// that are canonical already are copied as they are, the rest is written.
TEST(JsonReader, TextsCanonicalOrNearly) {
  const std::string cases[] = {
      R"({"a":[1,2,{"b":"c"}],"b":{},"c":[[],{}]})", R"({"":1,"a":2,"ab":3,"b":4})", R"({"a":1,"":2})",
      R"({"a":1,"a":2})", R"({"b":1,"a":2})", R"({"ab":1,"a":2})", R"([{"a":1,"b":{"c":1,"c":2}}])",
      R"({"a":1 ,"b":2})", R"({"a": 1})", R"({"a" :1})", R"([{"a":1},{"b":2} ])", R"([ 1])", " [1,2] ",
      R"([[1,2],[3,1e400]])", R"({"a":[1e400]})", R"([1.0,-0,1e5,1E+5,0.10,-12.50e-3])",
      R"(["\u003c","\u003C","<","\u00e9","é","\/","/","\u2028","\u0001","\u001F","\u001f","\b","\u0008"])",
      R"(["\"\\\b\f\n\r\t","\u0022","\u005c","\u000a","\u007f","\ud83d\ude00","😀"])",
      R"({"\u003c":1,"<":2})", R"({"\n":1,"a":2})", R"({"a":{"b":[1,"\u0041"]},"c":1})",
  };
  for (const std::string& c : cases) ExpectSameAsReference(c);
}

TEST(JsonReader, StructureAndRepeatedNames) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":[{},[]]}";
  const std::string cases[] = {
      "null", "true", "false", "[]", "{}", " \t\r\n[ [ ] , { } , [ { } ] ]\n ", R"({"a":{"b":{"c":[1,{"d":null}]}}})",
      R"({"b":2,"a":1,"b":3})", R"([{"x":1,"x":{"y":1,"y":2}}])", wide,
      // Malformed, trailing or incomplete.
      "", " ", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "[1 2]", "{} x", "{} {}",
      "{} null", "{} [1]", "[] \"s\"", "tru", "nul", "falsey", "[true false]", "\xEF\xBB\xBF{}",
      "/*x*/1", "[1]]", "{\"a\":1}}",
  };
  for (const std::string& c : cases) ExpectSameAsReference(c);
  for (size_t depth : {999, 1000, 1001}) {
    ExpectSameAsReference(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    ExpectSameAsReference(objects + "1" + std::string(depth, '}'));
  }
}

}  // namespace
}  // namespace plumtide::json
