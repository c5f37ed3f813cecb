/*
 * Checks parse_usage, which turns the relay's answer into a balance or refuses it with one error
 * code, and integer_quota, which accepts a single total. Totals pass through as the text they were
 * written in, so size and spelling survive. The JSON is read strictly: repeated members, trailing
 * text, bad escapes and invalid UTF-8 are refused, while unknown members are allowed. Most tests
 * build a body from a good answer with one part changed, so that part alone decides the result.
 */
#include "ortavi_infrastructure/site_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ortavi_infrastructure::site_usage {
namespace {

using ortavi_platform::time::ManualClock;
using ortavi_platform::time::UtcTime;

// The arguments go into the JSON unquoted, so a test can pass a literal that is no valid number,
// and a string has to bring its own quotes.
std::string answer(std::string available, std::string used = "0", std::string granted = "0", std::string code = "true",
                   std::string object = "\"token_usage\"") {
  return R"({"code":)" + code + R"(,"data":{"object":)" + object + R"(,"total_available":)" + available +
         R"(,"total_used":)" + used + R"(,"total_granted":)" + granted + R"(,"unlimited_quota":false}})";
}

std::string code_of(std::string_view bytes) {
  auto r = parse_usage(bytes);
  return r.ok() ? "ok" : r.error().code;
}

TEST(SiteUsage, ReadsTheBalanceWithTotalsAsWritten) {
  // 1767225600 is the start of 2026 in UTC, and 5000000 nanoseconds are 5 milliseconds, hence the
  // .005Z expected below.
  const ManualClock clock(*UtcTime::from_unix(1767225600, 5000000));
  // Outer blanks, another member order and extra nested members must not matter.
  const std::string body = R"( {"message":"ok","code":true,"data":{"unlimited_quota":true,"total_used":-17,)"
                           R"("object":"token_usage","total_granted":123456789012345678901234567890,)"
                           R"("total_available":0,"extra":[1,{"x":null}]}} )";
  auto r = parse_usage(body, clock);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->total_available, "0");
  EXPECT_EQ(r->total_used, "-17");
  EXPECT_EQ(r->total_granted, "123456789012345678901234567890");
  EXPECT_TRUE(r->unlimited_quota);
  EXPECT_EQ(r->fetched_at, "2026-01-01T00:00:00.005Z");
  EXPECT_EQ(r->unit, "raw_quota");
}

TEST(SiteUsage, TotalsBeyondAnyNumberTypeArriveExactly) {
  // 400 digits exceed even a double, which ends near 1.8e308, so only keeping the text gives them
  // back. "-0" would likewise lose its sign as an integer.
  const std::string huge(400, '9');
  auto r = parse_usage(answer("-0", "42", huge));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->total_available, "-0");
  EXPECT_EQ(r->total_used, "42");
  EXPECT_EQ(r->total_granted, huge);
}

TEST(SiteUsage, RefusedAnswers) {
  // A total must be written as an integer, not merely have a whole value: 1e3 equals 1000 and
  // 10E-1 equals 1, yet both are refused. The repeated members are refused rather than letting the
  // first or last win.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"fraction", answer("1.5")},
      {"exponent", answer("1e3")},
      {"negative exponent", answer("10E-1")},
      {"total as a string", answer("\"42\"")},
      {"null total", answer("null")},
      {"code false", answer("1", "1", "1", "false")},
      {"code not boolean", answer("1", "1", "1", "1")},
      {"other object", answer("1", "1", "1", "true", "\"usage\"")},
      {"object not a string", answer("1", "1", "1", "true", "1")},
      {"not an object", "[1]"},
      {"data not an object", R"({"code":true,"data":[]})"},
      {"data missing", R"({"code":true})"},
      {"unlimited_quota missing",
       R"({"code":true,"data":{"object":"token_usage","total_available":1,"total_used":1,"total_granted":1}})"},
      {"unlimited_quota not boolean",
       R"({"code":true,"data":{"object":"token_usage","total_available":1,"total_used":1,"total_granted":1,"unlimited_quota":0}})"},
      {"repeated member in data",
       R"({"code":true,"data":{"object":"token_usage","total_available":1,"total_available":2,"total_used":1,"total_granted":1,"unlimited_quota":false}})"},
      {"repeated member at the top", R"({"code":true,"code":true})"},
      {"text after the document", answer("1") + "x"},
      {"two documents", answer("1") + answer("1")},
      {"NUL after the document", answer("1") + std::string(1, '\0')},
      {"text after a NUL", answer("1") + std::string(1, '\0') + "x"},
      {"leading zero is no JSON", answer("007")},
      {"plus sign is no JSON", answer("+1")},
      {"not UTF-8", "{\"code\":true,\"x\":\"\xc3\x28\"}"},
      {"byte-order mark", "\xEF\xBB\xBF" + answer("1")},
      {"lone surrogate escape", R"({"x":"\udc00"})"},
      {"empty", ""},
  };
  for (const auto& [name, body] : cases) EXPECT_EQ(code_of(body), "SITE_RESPONSE_INVALID") << name;
  auto e = parse_usage("{}").error();
  EXPECT_EQ(e.message, "站点用量响应格式不受支持。");
  EXPECT_FALSE(e.retryable);
}

TEST(SiteUsage, EscapedMemberNamesAreTheirDecodedText) {
  // "total\u005fused" is "total_used": a second one is a repeated member.
  EXPECT_EQ(code_of(R"({"code":true,"data":{"object":"token\u005fusage","total_available":1,)"
                    R"("total\u005fused":2,"total_granted":3,"unlimited_quota":false}})"),
            "ok");
  EXPECT_EQ(code_of(R"({"code":true,"data":{"object":"token_usage","total_available":1,"total_used":1,)"
                    R"("total\u005fused":2,"total_granted":3,"unlimited_quota":false}})"),
            "SITE_RESPONSE_INVALID");
}

TEST(SiteUsage, StringsAndNumbersFollowTheJsonGrammar) {
  // Completes each head below into a full answer. The part after "n" is ignored as data but still
  // has to be valid JSON, so the two good heads pass and any flaw in the others refuses the whole
  // body.
  const std::string tail = R"(,"data":{"object":"token_usage","total_available":1,"total_used":1,)"
                           R"("total_granted":1,"unlimited_quota":false}})";
  const std::vector<std::pair<std::string, const char*>> cases = {
      {R"({"code":true,"n":"\ud83d\ude00 \" \\ \/ \b\f\n\r\t")", "ok"},
      {R"({"code":true,"n":[1.5e+3,-0.0,0E0,{},[],null,true,false])", "ok"},
      {"{\"code\":true,\"n\":\"a\x01\"", "SITE_RESPONSE_INVALID"},  // raw control character
      {R"({"code":true,"n":"\ud83d")", "SITE_RESPONSE_INVALID"},    // high surrogate alone
      {R"({"code":true,"n":"\x41")", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":"\u00g0")", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":1.)", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":.5)", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":1e)", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":[1,])", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,"n":tru)", "SITE_RESPONSE_INVALID"},
      {R"({"code":true,,"n":1)", "SITE_RESPONSE_INVALID"},
  };
  for (const auto& [head, code] : cases) EXPECT_EQ(code_of(head + tail), code) << head;
}

TEST(SiteUsage, IntegerQuotaLiterals) {
  for (const char* ok : {"0", "-0", "42", "-17", "123456789012345678901234567890"}) {
    auto r = integer_quota(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, ok);
  }
  // Blanks around the digits are refused too: the function takes the bare literal and trims
  // nothing.
  for (const char* bad : {"", "-", "007", "-01", "1.5", "1e3", "\"1\"", " 1", "1 ", "--1", "+1"}) {
    EXPECT_FALSE(integer_quota(bad).ok()) << bad;
  }
}

TEST(SiteUsage, SixtyFourKibibytesAtMost) {
  std::string body = answer("1");
  // Trailing blanks are valid JSON, so padding changes the size only. A body of exactly kMaxBytes
  // passes, and one more blank is refused for its length.
  body.resize(kMaxBytes, ' ');
  EXPECT_EQ(code_of(body), "ok");
  body.push_back(' ');
  EXPECT_EQ(code_of(body), "SITE_RESPONSE_INVALID");
}

TEST(SiteUsage, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets are never closed, so the text is invalid however deep the parser goes; what
  // counts is that the call returns an error instead of overflowing the stack.
  std::string deep = R"({"code":true,"x":)" + std::string(100000, '[') + "}";
  EXPECT_EQ(code_of(deep), "SITE_RESPONSE_INVALID");
}

}  // namespace
}  // namespace ortavi_infrastructure::site_usage
