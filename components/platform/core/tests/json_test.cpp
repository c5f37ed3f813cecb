#include "ortavi_platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace json = ortavi_platform::json;

namespace {

using namespace std::string_literals;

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
      {"NUL after a number", "123\0"s, false},
      {"NUL after a document", "{\"a\":1}\0"s, false},
      {"text after a NUL", "[1]\0[2]"s, false},
      {"NUL after white space", "1 \0"s, false},
      {"NUL alone", "\0"s, false},
      {"NUL inside a string", "\"a\0b\""s, false},
      {"NUL between elements", "[1,\0 2]"s, false},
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
  EXPECT_TRUE(json::parse_strict(nested(127)).ok());
  EXPECT_FALSE(json::parse_strict(nested(128)).ok());
  EXPECT_FALSE(json::parse_strict(nested(100000)).ok());
}

TEST(JsonStrict, ErrorQuotesNothing) {
  auto r = json::parse_strict(R"({"secret-token-123": 1, "secret-token-123": 2})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), json::Refusal::duplicate_key);
  EXPECT_EQ(r.error().detail.find("secret"), std::string::npos);
}

TEST(JsonEquality, IntegersAndFloatsDiffer) {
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
  r["alpha"] = json::to_record(*json::parse_strict(R"({"b":1,"a":2})"));
  EXPECT_EQ(json::write(r), R"({"zeta":1,"alpha":{"a":2,"b":1}})");
  EXPECT_EQ(json::write(r, true), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
}

TEST(JsonStrict, RefusesAByteOrderMark) {
  EXPECT_FALSE(json::parse_strict("\xEF\xBB\xBF{}").ok());
  EXPECT_FALSE(json::parse_strict("\xEF\xBB\xBF").ok());
  EXPECT_TRUE(json::parse_strict("\"\xEF\xBB\xBF\"").ok());  // inside a string it is text
}

TEST(JsonStrict, TellsWhyATextWasRefused) {
  struct Case {
    const char* name;
    std::string text;
    json::Refusal why;
  };
  const Case cases[] = {
      {"duplicate", R"({"a":1,"b":{"c":1,"c":2}})", json::Refusal::duplicate_key},
      {"duplicate after decoding", R"({"a":1,"\u0061":2})", json::Refusal::duplicate_key},
      {"too deep", std::string(128, '[') + std::string(128, ']'), json::Refusal::too_deep},
      {"syntax", "{", json::Refusal::syntax},
      {"trailing", "1 2", json::Refusal::syntax},
      {"trailing NUL", "1\0"s, json::Refusal::syntax},
      {"empty", "", json::Refusal::syntax},
      {"lone surrogate", R"("\ud800")", json::Refusal::syntax},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.kind(), c.why) << c.name;
  }
  EXPECT_TRUE(json::parse_strict("[1]").ok());
}

TEST(JsonStrict, NumbersKeepTheirKindAndBigOnesStaySensible) {
  auto v = [](const char* t) { return *json::parse_strict(t); };
  EXPECT_TRUE(v("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(v("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(v("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // Past both 64-bit ranges an integer becomes the nearest double.
  EXPECT_TRUE(v("18446744073709551616").is_number_float());
  EXPECT_DOUBLE_EQ(v("18446744073709551616").get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v("-9223372036854775809").is_number_float());
  EXPECT_DOUBLE_EQ(v("1e308").get<double>(), 1e308);
  EXPECT_EQ(v("1e-400").get<double>(), 0.0);
  EXPECT_FALSE(json::parse_strict("1e400").ok());  // no infinity in the value model
  EXPECT_FALSE(json::parse_strict("-1e400").ok());
  EXPECT_TRUE(v("1.0").is_number_float());
  EXPECT_TRUE(v("1e2").is_number_float());
}

TEST(JsonEquality, SignedAndUnsignedIntegersAreOneKind) {
  auto v = [](const char* t) { return *json::parse_strict(t); };
  EXPECT_TRUE(json::equal(v("1"), json::Value(1)));
  EXPECT_TRUE(json::equal(v("[0]"), json::Value::array({0})));
  EXPECT_FALSE(json::equal(v("18446744073709551615"), json::Value(-1)));
  EXPECT_FALSE(json::equal(v("1"), json::Value(1.0)));
  EXPECT_FALSE(json::equal(v("null"), v("false")));
  EXPECT_FALSE(json::equal(v(R"({"a":1})"), v(R"({"b":1})")));
  EXPECT_FALSE(json::equal(v(R"({"a":1})"), v(R"({"a":1,"b":2})")));
}

TEST(JsonWrite, IntoAWipedBufferGivesTheSameText) {
  json::Record r;
  r["key"] = "sk-\xE4\xB8\xAD\"\n";
  r["bad"] = std::string("\xff");
  r["list"] = json::Record::array({1, 2.5, nullptr});
  r["value"] = json::to_record(*json::parse_strict(R"({"z":1,"a":{}})"));
  for (bool pretty : {false, true}) {
    ortavi_platform::secret::SecretBytes out(128);
    out.append("prefix:");
    json::write_to(out, r, pretty);
    EXPECT_EQ(out.view(), "prefix:" + json::write(r, pretty));
  }
}

TEST(JsonWrite, NeverFailsOnBytesThatAreNotUtf8) {
  json::Record r;
  r["path"] = std::string("/tmp/\xff\xfe.txt");
  EXPECT_EQ(json::write(r), "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

}  // namespace
