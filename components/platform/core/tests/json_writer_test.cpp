/*
 * Checks a streaming JSON writer by holding its text against literals or against what the tree
 * writer gives for the same data. The writer appends to a string that the caller owns, so each
 * test declares the string first, makes the calls in document order and reads the string after the
 * last one. Expected texts depend on member order: a Value comes out with its names sorted, while
 * a Record keeps the order it was given.
 */
#include "ortavi_platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace json = ortavi_platform::json;

namespace {

std::string text_of(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

TEST(Writer, StringsMatchTheValueWriter) {
  // Besides plain text and escapes, the cases hold malformed UTF-8: a lone 0xFF, overlong forms
  // such as C0 AF, a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and sequences
  // cut short at the end or before an 'x'. The case that starts with a zero byte passes its
  // length, 4, because the literal alone would convert to an empty string.
  const std::string cases[] = {
      "",
      "plain",
      "中文 and emoji 😀",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "\xFF",
      "\xC0\xAF",
      "ab\xE5\xAF",
      "ab\xE5\xAFx",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "ok\xF0\x9F\x98\x80ok\x80",
      "a long run of plain text, then a quote\" and a tab\t, then DEL \x7f and the end\n",
      "\"starts and ends escaped\\",
  };
  for (const std::string& s : cases) {
    EXPECT_EQ(text_of(s), json::write(json::Value(s))) << s;
  }
}

TEST(Writer, NestingAndSeparators) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.number(std::uint64_t{1});
  // The smallest 64-bit integer has a magnitude one above the largest positive one, so it can't be
  // written by negating it first.
  w.number(std::numeric_limits<std::int64_t>::min());
  w.null();
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  // A whole value goes in as one member of the open object; its names arrive as z, y and leave as
  // y, z.
  w.value(*json::parse_strict(R"({"z":1,"y":[true]})"));
  w.key("");
  w.string("");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-9223372036854775808,null,false,{}],"b":{"y":[true],"z":1},"":""})");
}

// Pretty text as the tree writer lays it out: each element on a line of
// its own, two spaces deeper, empty containers as [] and {}, values of the
// model and records nested at the depth they are written at.
TEST(Writer, PrettyTextMatchesTheTreeWriter) {
  // The raw literal holds a backslash and an n, which the parser turns into a real line break, so
  // the writer has to escape it again.
  const json::Record nested = *json::parse_strict_record(R"({"z":[1,{"q":"a\nb"}],"a":{},"m":[]})");
  const json::Value sorted = *json::parse_strict(R"({"z":1.5,"a":[true,null,"x"],"e":{}})");
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the two shared inputs are
    // passed as arguments.
    void (*write)(json::Writer&, const json::Record&, const json::Value&);
  };
  const Case cases[] = {
      {"empty object",
       [](json::Writer& w, const json::Record&, const json::Value&) {
         w.begin_object();
         w.end_object();
       }},
      {"empty array",
       [](json::Writer& w, const json::Record&, const json::Value&) {
         w.begin_array();
         w.end_array();
       }},
      {"members, empties and scalars",
       [](json::Writer& w, const json::Record&, const json::Value&) {
         w.begin_object();
         w.key("a");
         w.begin_array();
         w.number(std::uint64_t{7});
         w.begin_object();
         w.end_object();
         w.begin_array();
         w.end_array();
         w.null();
         w.end_array();
         w.key("text with \"quotes\"\n");
         // The strict parser must accept what is written for the bad byte, and writing the parsed
         // tree must give that same text again.
         w.string("line\nbreak \xFF");
         w.key("b");
         w.boolean(true);
         w.end_object();
       }},
      {"values nested deep",
       [](json::Writer& w, const json::Record& r, const json::Value& v) {
         w.begin_object();
         w.key("outer");
         w.begin_array();
         w.begin_object();
         w.key("record");
         w.value(r);
         w.key("value");
         w.value(v);
         w.end_object();
         w.value(v);
         w.end_array();
         w.key("last");
         w.value(json::Value::object());
         w.end_object();
       }},
      {"a value at the top", [](json::Writer& w, const json::Record& r, const json::Value&) { w.value(r); }},
  };
  for (const Case& c : cases) {
    std::string compact;
    std::string pretty;
    json::Writer wc(compact);
    json::Writer wp(pretty, true);
    // Both writers get the same calls, and only the compact text is parsed back; the tree then
    // supplies the expected text for both layouts.
    c.write(wc, nested, sorted);
    c.write(wp, nested, sorted);
    auto tree = json::parse_strict_record(compact);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << compact;
    EXPECT_EQ(pretty, json::write(*tree, true)) << c.name;
    EXPECT_EQ(compact, json::write(*tree)) << c.name;
  }
}

TEST(Writer, SaysWhenTextWasNotUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", false}, {"中文 😀", false}, {"\xFF", true}, {"ab\xE5\xAF", true}, {"\xED\xA0\x80", true}};
  for (const auto& [text, replaced] : cases) {
    // Keys and values are tried separately, since bad text in either place must set the flag and
    // valid multi-byte text in neither.
    for (bool as_key : {false, true}) {
      std::string out;
      json::Writer w(out, true);
      w.begin_object();
      w.key(as_key ? text : "k");
      w.string(as_key ? "v" : text);
      w.end_object();
      EXPECT_EQ(w.replaced(), replaced) << text << (as_key ? " as a key" : " as a value");
    }
  }
}

}  // namespace
