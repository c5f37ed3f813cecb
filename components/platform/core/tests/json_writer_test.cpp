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
  w.number(std::numeric_limits<std::int64_t>::min());
  w.null();
  w.boolean(false);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.value(*json::parse_strict(R"({"z":1,"y":[true]})"));
  w.key("");
  w.string("");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,-9223372036854775808,null,false,{}],"b":{"y":[true],"z":1},"":""})");
}

}  // namespace
