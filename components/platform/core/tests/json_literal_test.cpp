/*
 * Checks the reader that hands each JSON value to a visitor with its path and original text.
 * `Recorder` turns those calls into a flat list of strings, so a single comparison covers order,
 * paths and text. The refusal cases need only the returned bool.
 */
#include "ortavi_platform/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace literal = ortavi_platform::json::literal;

namespace {

using namespace std::string_literals;

// Records every value as "path=text" (members by name, elements by index).
class Recorder : public literal::Visitor {
 public:
  std::vector<std::string> seen;
  void value(const literal::Path& path, literal::Kind kind, std::string_view text, bool flag) override {
    std::string p;
    // The root has an empty path, so a top-level object is recorded as "={" and its member `a` as
    // ".a=...".
    for (const literal::Step& s : path) p += s.is_member ? "." + s.name : "[" + std::to_string(s.index) + "]";
    switch (kind) {
      case literal::Kind::null:
        seen.push_back(p + "=null");
        break;
      case literal::Kind::boolean:
        seen.push_back(p + (flag ? "=true" : "=false"));
        break;
      case literal::Kind::number:
      case literal::Kind::string:
        seen.push_back(p + "=" + std::string(text));
        break;
      // Only the opening is recorded; an object or array is seen before what it holds.
      case literal::Kind::object:
        seen.push_back(p + "={");
        break;
      case literal::Kind::array:
        seen.push_back(p + "=[");
        break;
    }
  }
};

TEST(JsonLiteral, NumbersKeepTheirTextAndPathsTheirSteps) {
  Recorder r;
  ASSERT_TRUE(literal::read(R"( {"a":[-0,18446744073709551616,1.50e+3],"b\u0041":{"c":null}} )", r));
  const std::vector<std::string> expected = {
      "={", ".a=[", ".a[0]=-0", ".a[1]=18446744073709551616", ".a[2]=1.50e+3", ".bA={", ".bA.c=null",
  };
  EXPECT_EQ(r.seen, expected);
  EXPECT_TRUE(literal::is_integer_literal("-0"));
  // The spelling decides, not the value: 1e3 is a whole number but has an exponent.
  EXPECT_FALSE(literal::is_integer_literal("1e3"));
  EXPECT_FALSE(literal::is_integer_literal("1.0"));
}

TEST(JsonLiteral, RefusesAnythingButOneDocument) {
  // The s suffix keeps NUL bytes in the strings; a plain literal would end at the first one.
  const std::string cases[] = {
      "",
      " ",
      "1 2",
      "{}x",
      "123\0"s,
      "{}\0"s,
      "[1]\0[2]"s,
      "\0"s,
      "\"a\0b\""s,
      "[1,]",
      "{\"a\":1,\"a\":2}",
      "01",
      "1.",
      "+1",
      "\"\xff\"",
      "\"\\ud800\"",
      "\xEF\xBB\xBF{}",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const std::string& text : cases) {
    Recorder r;
    EXPECT_FALSE(literal::read(text, r)) << text;
  }
  Recorder r;
  // 127 levels are accepted, one fewer than the last refused case.
  EXPECT_TRUE(literal::read(std::string(127, '[') + std::string(127, ']'), r));
}

}  // namespace
