/*
 * Fixes the contract of the JSON layer: which texts the strict parser accepts, how values compare
 * and what the writer emits. The comparison and writing tests build their values with the same
 * strict parser, so a fault there can make them fail too.
 */
#include "ortavi_platform/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace json = ortavi_platform::json;

namespace {

TEST(JsonStrict, RefusesWhatTheValueModelCannotHold) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", R"({"a":[1,2.5,"x",null,true]})", true},
      {"duplicate member", R"({"a":1,"a":2})", false},
      {"same name in sibling objects", R"([{"a":1},{"a":2}])", true},
      {"same name in nested objects", R"({"a":{"a":1}})", true},
      {"trailing text", R"({"a":1} x)", false},
      {"trailing whitespace", "{\"a\":1} \n", true},
      {"invalid utf-8", "\"\xff\"", false},
      {"comment", "{/*c*/}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.name;
  }
}

TEST(JsonStrict, DepthLimitIs127) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive. The 100000-level case must also come back as an error instead of
  // exhausting the stack.
  EXPECT_TRUE(json::parse_strict(nested(127)).ok());
  EXPECT_FALSE(json::parse_strict(nested(128)).ok());
  EXPECT_FALSE(json::parse_strict(nested(100000)).ok());
}

TEST(JsonStrict, ErrorQuotesNothing) {
  // The repeated member name causes the failure, so it is the text an error message would be most
  // likely to quote.
  auto r = json::parse_strict(R"({"secret-token-123": 1, "secret-token-123": 2})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "INPUT_INVALID");
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
}

TEST(JsonEquality, IntegersAndFloatsDiffer) {
  // The result is dereferenced unchecked, so the helper must be given valid JSON.
  auto v = [](const char* t) { return *json::parse_strict(t); };
  EXPECT_FALSE(json::equal(v("1"), v("1.0")));
  EXPECT_TRUE(json::equal(v("1.0"), v("1.0")));
  EXPECT_TRUE(json::equal(v("-1"), v("-1")));
  EXPECT_TRUE(json::equal(v(R"({"a":1,"b":[1]})"), v(R"({"b":[1],"a":1})")));
  EXPECT_FALSE(json::equal(v(R"({"a":[1]})"), v(R"({"a":[1.0]})")));
  EXPECT_FALSE(json::equal(v(R"([1,2])"), v(R"([2,1])")));
}

TEST(JsonWrite, RecordsKeepDeclarationOrderValuesStaySorted) {
  json::Record r;
  r["zeta"] = 1;
  // Parsing already sorts the members, so "a" comes before "b" in the output, while "zeta" stays
  // ahead of "alpha" as inserted.
  r["alpha"] = json::to_record(*json::parse_strict(R"({"b":1,"a":2})"));
  EXPECT_EQ(json::write(r), R"({"zeta":1,"alpha":{"a":2,"b":1}})");
  EXPECT_EQ(json::write(r, true), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
}

TEST(JsonWrite, NeverFailsOnBytesThatAreNotUtf8) {
  json::Record r;
  r["path"] = std::string("/tmp/\xff\xfe.txt");
  // Each bad byte becomes its own U+FFFD, three bytes in UTF-8, so two bad bytes yield six.
  EXPECT_EQ(json::write(r), "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

}  // namespace
