/*
 * Checks the strict JSON readers, equality and the writers. `parse_strict` yields a value with
 * sorted members and `parse_strict_record` a record in the text's order; many tests run the same
 * cases through both by way of `kReaders`, so the two cannot drift apart in what they accept or
 * why they refuse. Other tests read a text back through a writer, or compare values with
 * `json::equal`, which keeps integers and floats apart.
 */
#include "ortavi_platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace json = ortavi_platform::json;

namespace {

using namespace std::string_literals;

// An object of `n` members "m0".."m<n-1>", then `extra` (a member text) when
// given: past the size up to which a record's names are compared one by one.
std::string members(int n, const std::string& extra = "") {
  // members(2, R"("m0":9)") gives {"m0":0,"m1":1,"m0":9}, a repeat that only shows at the end.
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Both strict readers: into the sorted value and into the ordered record.
struct Reading {
  bool ok;
  json::Refusal why;
};
Reading as_value(const std::string& t) {
  auto r = json::parse_strict(t);
  // An accepted text has no reason to give, so `syntax` is a filler; check `ok` before reading
  // `why`.
  return {r.ok(), r.ok() ? json::Refusal::syntax : r.kind()};
}
Reading as_record(const std::string& t) {
  auto r = json::parse_strict_record(t);
  return {r.ok(), r.ok() ? json::Refusal::syntax : r.kind()};
}
// Gives both readers one signature, with a name for failure messages.
const std::pair<const char*, Reading (*)(const std::string&)> kReaders[] = {{"value", as_value}, {"record", as_record}};

TEST(JsonStrict, RefusesWhatTheValueModelCannotHold) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A name may repeat in sibling or nested objects, only not within one object. The NUL cases need
  // the s suffix, without which the text would be cut short and might pass.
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
      {"many members", members(40), true},
      {"a name repeated past the first many", members(40, R"("m3":0)"), false},
      {"a name repeated last of many", members(40, R"("m39":0)"), false},
      {"many members nested", "[" + members(20) + "," + members(20) + "]", true},
  };
  for (const auto& [reader, read] : kReaders) {
    for (const auto& c : cases) {
      EXPECT_EQ(read(c.text).ok, c.ok) << reader << ": " << c.name;
    }
  }
}

TEST(JsonStrict, DepthLimitIs127) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  for (const auto& [reader, read] : kReaders) {
    EXPECT_TRUE(read(nested(127)).ok) << reader;
    EXPECT_FALSE(read(nested(128)).ok) << reader;
    // A text far past the limit must also come back as an ordinary refusal.
    EXPECT_FALSE(read(nested(100000)).ok) << reader;
  }
}

TEST(JsonStrict, ARecordKeepsTheTextsMemberOrder) {
  // The names are out of alphabetical order at both object levels, so a sorting reader would not
  // give this text back.
  const std::string text = R"({"b":1,"a":{"d":[2,{"z":0,"y":1}],"c":3},"m":null})";
  auto r = json::parse_strict_record(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::write(*r), text);
  // Sorted by name, m10 would come before m2, so 40 members show a lost order as well.
  const std::string many = members(40);
  auto big = json::parse_strict_record(many);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(json::write(*big), many);
  // The same value as the sorted reading.
  EXPECT_TRUE(json::equal(json::parse_strict(json::write(*r)).value(), json::parse_strict(text).value()));
}

TEST(JsonStrict, ErrorQuotesNothing) {
  auto r = json::parse_strict(R"({"secret-token-123": 1, "secret-token-123": 2})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), json::Refusal::duplicate_key);
  // The detail may end up in logs, so it must not repeat any of the input, not even the member
  // name at fault.
  EXPECT_EQ(r.error().detail.find("secret"), std::string::npos);
}

TEST(JsonEquality, IntegersAndFloatsDiffer) {
  // Dereferences without a check, so it is only for texts that are known to parse.
  auto v = [](const char* t) { return *json::parse_strict(t); };
  EXPECT_FALSE(json::equal(v("1"), v("1.0")));
  EXPECT_TRUE(json::equal(v("1.0"), v("1.0")));
  EXPECT_TRUE(json::equal(v("-1"), v("-1")));
  // Member order does not count, but element order does, as the last check shows.
  EXPECT_TRUE(json::equal(v(R"({"a":1,"b":[1]})"), v(R"({"b":[1],"a":1})")));
  EXPECT_FALSE(json::equal(v(R"({"a":[1]})"), v(R"({"a":[1.0]})")));
  EXPECT_FALSE(json::equal(v(R"([1,2])"), v(R"([2,1])")));
}

TEST(JsonWrite, RecordsKeepDeclarationOrderValuesStaySorted) {
  json::Record r;
  r["zeta"] = 1;
  // The parsed value has already sorted its members, so `a` comes before `b` here, while `zeta`
  // and `alpha` stay in the order they were added.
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
      {"duplicate among many", members(40, R"("m0":1)"), json::Refusal::duplicate_key},
      {"byte-order mark", "\xEF\xBB\xBF{}", json::Refusal::syntax},
  };
  for (const auto& [reader, read] : kReaders) {
    for (const auto& c : cases) {
      auto r = read(c.text);
      // Stops here if the text was accepted, since `why` would then hold the filler `syntax` and
      // match several cases by chance.
      ASSERT_FALSE(r.ok) << reader << ": " << c.name;
      EXPECT_EQ(r.why, c.why) << reader << ": " << c.name;
    }
    EXPECT_TRUE(read("[1]").ok) << reader;
  }
}

TEST(JsonStrict, NumbersKeepTheirKindAndBigOnesStaySensible) {
  auto v = [](const char* t) { return *json::parse_strict(t); };
  // 2^64 - 1 is the largest integer kept exactly; one more becomes a float below.
  EXPECT_TRUE(v("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(v("18446744073709551615").get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(v("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // Past both 64-bit ranges an integer becomes the nearest double.
  EXPECT_TRUE(v("18446744073709551616").is_number_float());
  EXPECT_DOUBLE_EQ(v("18446744073709551616").get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(v("-9223372036854775809").is_number_float());
  EXPECT_DOUBLE_EQ(v("1e308").get<double>(), 1e308);
  // Too small a number rounds to zero, while too large a one is refused.
  EXPECT_EQ(v("1e-400").get<double>(), 0.0);
  EXPECT_FALSE(json::parse_strict("1e400").ok());  // no infinity in the value model
  EXPECT_FALSE(json::parse_strict("-1e400").ok());
  EXPECT_TRUE(v("1.0").is_number_float());
  EXPECT_TRUE(v("1e2").is_number_float());
}

TEST(JsonEquality, SignedAndUnsignedIntegersAreOneKind) {
  auto v = [](const char* t) { return *json::parse_strict(t); };
  // The value built from an int is signed and the parsed one may be unsigned; equality must look
  // past that.
  EXPECT_TRUE(json::equal(v("1"), json::Value(1)));
  EXPECT_TRUE(json::equal(v("[0]"), json::Value::array({0})));
  // Both have the same 64 bits, so comparing after a plain cast would wrongly call them equal.
  EXPECT_FALSE(json::equal(v("18446744073709551615"), json::Value(-1)));
  EXPECT_FALSE(json::equal(v("1"), json::Value(1.0)));
  EXPECT_FALSE(json::equal(v("null"), v("false")));
  EXPECT_FALSE(json::equal(v(R"({"a":1})"), v(R"({"b":1})")));
  EXPECT_FALSE(json::equal(v(R"({"a":1})"), v(R"({"a":1,"b":2})")));
}

TEST(JsonWrite, IntoAWipedBufferGivesTheSameText) {
  json::Record r;
  // Mixes a three-byte character with a quote and a newline that need escaping; the next member
  // holds a byte that is not UTF-8. Both writers must treat them alike.
  r["key"] = "sk-\xE4\xB8\xAD\"\n";
  r["bad"] = std::string("\xff");
  r["list"] = json::Record::array({1, 2.5, nullptr});
  r["value"] = json::to_record(*json::parse_strict(R"({"z":1,"a":{}})"));
  for (bool pretty : {false, true}) {
    ortavi_platform::secret::SecretBytes out(128);
    out.append("prefix:");
    json::write_to(out, r, pretty);
    // The prefix is still there, so write_to appends rather than starting the buffer over.
    EXPECT_EQ(out.view(), "prefix:" + json::write(r, pretty));
  }
}

TEST(JsonWrite, NeverFailsOnBytesThatAreNotUtf8) {
  json::Record r;
  r["path"] = std::string("/tmp/\xff\xfe.txt");
  // Each bad byte becomes its own U+FFFD (EF BF BD), so two of them stand before .txt.
  EXPECT_EQ(json::write(r), "{\"path\":\"/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

}  // namespace
