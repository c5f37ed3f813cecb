/*
 * Feeds hand-built JSON logs to the parser and checks the sums, the time span, the two counts and
 * the error codes it returns. The documents are glued together as raw text: one helper writes a
 * log entry, a second wraps entries in the envelope, and a third boils a parse down to "ok" or its
 * error code. Raw text lets a case carry values that a typed builder could not hold, such as 2^64.
 * The last tests call the date and decimal formatting functions directly.
 */
#include "ortavi_infrastructure/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ortavi_infrastructure::token_usage {
namespace {

using ortavi_platform::time::ManualClock;
using ortavi_platform::time::UtcTime;

// The three text arguments are pasted in unquoted and unescaped, so a caller can write null, -1 or
// a quoted "\"1\"" as easily as a number. record(2, "1", "2", "0") gives
// {"type":2,"prompt_tokens":1,"completion_tokens":2,"created_at":0}.
std::string record(int type, std::string prompt, std::string completion, std::string created) {
  return R"({"type":)" + std::to_string(type) + R"(,"prompt_tokens":)" + prompt + R"(,"completion_tokens":)" +
         completion + R"(,"created_at":)" + created + "}";
}

// success is spliced in as bare JSON too, so "false" becomes the boolean and not a string. An
// empty vector yields "data":[].
std::string log_of(const std::vector<std::string>& records, std::string success = "true") {
  std::string out = R"({"success":)" + success + R"(,"data":[)";
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The comma goes before each entry but the first; a trailing one would make the document
    // invalid JSON.
    if (i) out += ",";
    out += records[i];
  }
  return out + "]}";
}

// Passes no clock, so it suits cases where only the outcome matters and not fetched_at.
std::string code_of(std::string_view bytes) {
  auto r = parse(bytes);
  return r.ok() ? "ok" : r.error().code;
}

TEST(TokenUsage, SumsTypeTwoRecordsAndSpansTheirTimes) {
  const ManualClock clock(*UtcTime::from_unix(1767225600, 123456789));
  // Out of order, with other types and extra members beside them.
  const std::string body = log_of({
      record(2, "10", "5", "1700086400"),
      record(1, "null", "null", "null"),
      R"({"type":2,"prompt_tokens":7,"completion_tokens":3,"created_at":1700000000,"model":"x","extra":{"a":[1,2]}})",
      record(3, "999", "999", "5"),
  });
  auto r = parse(body, clock);
  // Must be an ASSERT: the lines below dereference r, which holds no value after a failed parse.
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->input_tokens, "17");
  EXPECT_EQ(r->output_tokens, "8");
  EXPECT_EQ(r->total_tokens, "25");
  EXPECT_EQ(r->request_count, 2u);
  // Counts entries of each type, while request_count above takes in just the two of type 2.
  EXPECT_EQ(r->record_count, 4u);
  EXPECT_EQ(r->from, "2023-11-14T22:13:20Z");
  EXPECT_EQ(r->to, "2023-11-15T22:13:20Z");  // one day later, same time of day
  EXPECT_EQ(r->fetched_at, "2026-01-01T00:00:00.123Z");
}

TEST(TokenUsage, OnlyOtherTypesGiveZeroSumsAndNoSpan) {
  // The type 1 entry has usable numbers and still adds nothing. The last entry shows that outside
  // type 2 the other fields may be absent altogether.
  auto r = parse(log_of({record(1, "5", "5", "5"), record(3, "null", "1", "null"), R"({"type":0})"}));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->input_tokens, "0");
  EXPECT_EQ(r->output_tokens, "0");
  EXPECT_EQ(r->total_tokens, "0");
  EXPECT_EQ(r->request_count, 0u);
  EXPECT_EQ(r->record_count, 3u);
  // No type 2 entry means no span at all, rather than one that starts at the epoch.
  EXPECT_EQ(r->from, std::nullopt);
  EXPECT_EQ(r->to, std::nullopt);

  auto empty = parse(R"({"success":true,"data":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->record_count, 0u);
  EXPECT_EQ(empty->total_tokens, "0");
}

TEST(TokenUsage, ThousandRecordsAreSummedAndOneMoreIsRefused) {
  std::vector<std::string> records(1000, record(2, "1", "2", "0"));
  auto r = parse(log_of(records));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->input_tokens, "1000");
  EXPECT_EQ(r->output_tokens, "2000");
  EXPECT_EQ(r->total_tokens, "3000");
  EXPECT_EQ(r->request_count, 1000u);
  EXPECT_EQ(r->record_count, 1000u);
  // A created_at of 0 is a real time here and is not mistaken for a missing one.
  EXPECT_EQ(r->from, "1970-01-01T00:00:00Z");

  // The extra entry is of type 1 and would add nothing to the sums, so the limit of 1000 applies
  // to the array's length and not to the entries that are summed.
  records.push_back(record(1, "null", "null", "null"));
  EXPECT_EQ(code_of(log_of(records)), "TOKEN_USAGE_INVALID");
}

TEST(TokenUsage, ThousandRecordsOfTheLargestCountSumWithoutOverflow) {
  const std::string max = "18446744073709551615";  // 2^64 - 1
  // 1000 * (2^64 - 1) needs 74 bits and the total 75, so the sums have to be kept in something
  // wider than 64 bits. Results are compared as decimal text for the same reason.
  std::vector<std::string> records(1000, record(2, max, max, "1700000000"));
  auto r = parse(log_of(records));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->input_tokens, "18446744073709551615000");
  EXPECT_EQ(r->output_tokens, "18446744073709551615000");
  EXPECT_EQ(r->total_tokens, "36893488147419103230000");
}

TEST(TokenUsage, RefusalsAndTheirCodes) {
  struct Case {
    const char* name;
    // A std::string and not a const char*, because two rows hold a NUL byte that would cut a C
    // string short.
    std::string body;
    const char* code;
  };
  // The first rows fix the order of the checks. A record with a wrongly typed field is INVALID
  // even when success is false; after that, success false gives UNAVAILABLE, even with data
  // missing or 1001 entries; the length limit and the need for data come last. Field types are
  // checked in entries that are not summed as well: a type 1 record with a prompt of -1 or a
  // created_at of 2^63 is refused.
  const std::vector<Case> cases = {
      {"success false, data missing", R"({"success":false})", "TOKEN_USAGE_UNAVAILABLE"},
      {"success false, data null", R"({"success":false,"data":null})", "TOKEN_USAGE_UNAVAILABLE"},
      {"success false, valid data", log_of({record(2, "1", "1", "1")}, "false"), "TOKEN_USAGE_UNAVAILABLE"},
      {"success false, 1001 records", log_of(std::vector<std::string>(1001, R"({"type":1})"), "false"),
       "TOKEN_USAGE_UNAVAILABLE"},
      {"success false, a record breaking the types", log_of({R"({"type":"2"})"}, "false"), "TOKEN_USAGE_INVALID"},
      {"success true, data missing", R"({"success":true})", "TOKEN_USAGE_INVALID"},
      {"success true, data null", R"({"success":true,"data":null})", "TOKEN_USAGE_INVALID"},
      {"success missing", R"({"data":[]})", "TOKEN_USAGE_INVALID"},
      {"success not boolean", R"({"success":1,"data":[]})", "TOKEN_USAGE_INVALID"},
      {"data an object", R"({"success":true,"data":{}})", "TOKEN_USAGE_INVALID"},
      {"not an object", R"([])", "TOKEN_USAGE_INVALID"},
      {"record not an object", log_of({"1"}), "TOKEN_USAGE_INVALID"},
      {"record without type", log_of({R"({"prompt_tokens":1})"}), "TOKEN_USAGE_INVALID"},
      {"type 256", log_of({R"({"type":256})"}), "TOKEN_USAGE_INVALID"},
      {"type -1", log_of({R"({"type":-1})"}), "TOKEN_USAGE_INVALID"},
      {"type null", log_of({R"({"type":null})"}), "TOKEN_USAGE_INVALID"},
      {"type 2.0", log_of({R"({"type":2.0})"}), "TOKEN_USAGE_INVALID"},
      {"type-1 record with prompt -1", log_of({record(1, "-1", "null", "null")}), "TOKEN_USAGE_INVALID"},
      {"prompt 2^64", log_of({record(2, "18446744073709551616", "1", "1")}), "TOKEN_USAGE_INVALID"},
      {"prompt as text", log_of({record(2, "\"1\"", "1", "1")}), "TOKEN_USAGE_INVALID"},
      {"created_at 2^63", log_of({record(1, "1", "1", "9223372036854775808")}), "TOKEN_USAGE_INVALID"},
      {"type-2 prompt null", log_of({record(2, "null", "1", "1")}), "TOKEN_USAGE_INVALID"},
      {"type-2 completion null", log_of({record(2, "1", "null", "1")}), "TOKEN_USAGE_INVALID"},
      {"type-2 created_at null", log_of({record(2, "1", "1", "null")}), "TOKEN_USAGE_INVALID"},
      {"type-2 fields absent", log_of({R"({"type":2})"}), "TOKEN_USAGE_INVALID"},
      {"type-2 created_at -1", log_of({record(2, "1", "1", "-1")}), "TOKEN_USAGE_INVALID"},
      {"type-2 created_at past the last year", log_of({record(2, "1", "1", "8210266876800")}), "TOKEN_USAGE_INVALID"},
      {"repeated member in a record", log_of({R"({"type":1,"type":2})"}), "TOKEN_USAGE_INVALID"},
      {"repeated member in the envelope", R"({"success":true,"success":true,"data":[]})", "TOKEN_USAGE_INVALID"},
      {"trailing text", R"({"success":true,"data":[]} x)", "TOKEN_USAGE_INVALID"},
      {"NUL after the document", std::string(R"({"success":true,"data":[]})") + '\0', "TOKEN_USAGE_INVALID"},
      {"text after a NUL", std::string(R"({"success":true,"data":[]})") + '\0' + "x", "TOKEN_USAGE_INVALID"},
      {"not UTF-8", "{\"success\":true,\"data\":[],\"n\":\"\xff\"}", "TOKEN_USAGE_INVALID"},
      {"empty", "", "TOKEN_USAGE_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.body), c.code) << c.name;
}

TEST(TokenUsage, NullFieldsOutsideTypeTwoArePassedOver) {
  // The type 5 entry has a created_at of -1, which a type 2 entry may not have. A negative time
  // fits the field's type, and its range matters only where the time is used.
  auto r =
      parse(log_of({record(1, "null", "null", "null"), record(2, "4", "6", "0"), R"({"type":5,"created_at":-1})"}));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->total_tokens, "10");
  EXPECT_EQ(r->request_count, 1u);
  EXPECT_EQ(r->record_count, 3u);
}

TEST(TokenUsage, SizeLimitIsEightMebibytes) {
  std::string body = R"({"success":true,"data":[]})";
  // Spaces after the closing brace are legal JSON, so padding changes the length and nothing else.
  // Exactly kMaxBytes passes and one byte more fails.
  body.resize(kMaxBytes, ' ');
  EXPECT_EQ(code_of(body), "ok");
  body.push_back(' ');
  EXPECT_EQ(code_of(body), "TOKEN_USAGE_INVALID");
}

TEST(TokenUsage, DateCoversTheUtcRange) {
  EXPECT_EQ(date(0).value(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(date(86399).value(), "1970-01-01T23:59:59Z");
  // kMaxSeconds is itself allowed; the first refused values are one past it and -1.
  EXPECT_TRUE(date(kMaxSeconds).ok());
  EXPECT_EQ(date(kMaxSeconds + 1).error().code, "TOKEN_USAGE_INVALID");
  EXPECT_EQ(date(-1).error().code, "TOKEN_USAGE_INVALID");
  const auto e = date(-1).error();
  EXPECT_EQ(e.message, "Token 日志响应格式不受支持。");
  EXPECT_FALSE(e.retryable);
}

TEST(TokenUsage, DecimalWritesTheFullValue) {
  // Zero needs its own check, as a digit loop that runs until the value reaches 0 would write an
  // empty string.
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(7), "7");
  // Flipping the bits of zero sets all 128 of them, giving 2^128 - 1, a value of 39 digits.
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(decimal(max), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace ortavi_infrastructure::token_usage
