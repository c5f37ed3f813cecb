/*
 * Pins the exact JSON text that records are encoded to. Most tests compare `to_text` with a
 * literal, and several also build the record with `to_json` and require `json::write` to give the
 * same text, so the two forms can't drift apart. Key order, null for absent values and numbers
 * kept as text are all part of what is checked.
 */
#include "ortavi_domain/encode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ortavi_domain/profiles.hpp"
#include "ortavi_domain/records.hpp"
#include "ortavi_domain/site.hpp"
#include "utf8.hpp"

namespace ortavi_domain {
namespace {

namespace json = ortavi_platform::json;

// The count must agree with the number of replacement characters the writer would emit, so the
// cases cover each way a sequence can break.
TEST(Utf8, UnitsFollowTheWritersReplacementRuns) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  // A byte that can't continue the sequence ends the run before it. E0 80 80 is therefore three
  // units, since 80 is out of range after E0, while E5 AF is one, since both bytes fit and only
  // the third is absent.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},
      {"\xC0\xAF", 2},          // overlong lead: each byte alone
      {"\xE0\x80\x80", 3},      // overlong 3-byte: E0 then two strays
      {"\xED\xA0\x80", 3},      // surrogate
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
      {"\xE5\xAF", 1},          // unfinished at the end
      {"\xE5\xAFx", 2},         // unfinished, then ASCII
      {"\xF0\x9F\x98\x80", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::count(c.text), c.units) << c.text;
}

TEST(Writer, NumbersAndOptionals) {
  EXPECT_EQ(to_text(std::uint64_t{0}), "0");
  // The largest 64-bit value, 2^64-1, would lose its last digits if it passed through a double.
  EXPECT_EQ(to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // An empty optional is written as null, not left out.
  EXPECT_EQ(to_text(std::optional<std::uint64_t>{}), "null");
  EXPECT_EQ(to_text(std::optional<std::uint16_t>{65535}), "65535");
  EXPECT_EQ(to_text(std::vector<std::string>{}), "[]");
  // An empty inner list keeps its place as [].
  EXPECT_EQ(to_text(std::vector<std::vector<std::string>>{{"a", "0"}, {}}), R"([["a","0"],[]])");
}

TEST(Writer, HeldValuesKeepSortedKeys) {
  // Keys are given out of order at the top, in a nested map and in a map inside an array, so
  // sorting is tested at each depth.
  auto data = json::parse_strict(R"({"zeta":1,"Beta":{"y":true,"X":null},"alpha":[{"b":1,"a":2}]})");
  ASSERT_TRUE(data.ok());
  ConfigDocument doc;
  doc.data = *data;
  std::string text = to_text(doc);
  // Uppercase sorts before lowercase because keys are compared by byte, which puts "Beta" ahead of
  // "alpha".
  EXPECT_NE(text.find(R"("data":{"Beta":{"X":null,"y":true},"alpha":[{"a":2,"b":1}],"zeta":1})"), std::string::npos)
      << text;
  EXPECT_EQ(text, json::write(to_json(doc)));
}

TEST(Writer, TokenAndBalanceTotalsAreTextCountsAreNumbers) {
  // The second total is 2^64, one more than an unsigned 64-bit integer holds, and the first is
  // negative. As text both pass through unchanged.
  site::KeyUsage usage{"-5", "18446744073709551616", "0", false, "2026-01-02T03:04:05.006Z"};
  site::RecentTokenUsage tokens{"1", "2", "3", 1000, 7, std::nullopt, std::nullopt, "2026-01-02T03:04:05.006Z"};
  // "unit" is written although the initializer above doesn't set it.
  EXPECT_EQ(to_text(usage), R"({"totalAvailable":"-5","totalUsed":"18446744073709551616","totalGranted":"0",)"
                            R"("unlimitedQuota":false,"fetchedAt":"2026-01-02T03:04:05.006Z","unit":"raw_quota"})");
  // The counts 1000 and 7 stay bare numbers, and the two unset bounds appear as null.
  EXPECT_EQ(to_text(tokens), R"({"inputTokens":"1","outputTokens":"2","totalTokens":"3","requestCount":1000,)"
                             R"("recordCount":7,"from":null,"to":null,"fetchedAt":"2026-01-02T03:04:05.006Z"})");
}

TEST(Writer, EnumerationsAsStrings) {
  EXPECT_EQ(to_text(AgentId::deepseek_harness), R"("deepseek_harness")");
  EXPECT_EQ(to_text(site::CredentialState::saved_unverified), R"("saved_unverified")");
  // Also pins the order of `kAgentIds`, so reordering that list fails here.
  EXPECT_EQ(to_text(std::vector<AgentId>(kAgentIds.begin(), kAgentIds.end())),
            R"(["codex","claude_code","opencode","deepseek_harness","workbuddy","claude_desktop"])");
}

TEST(Writer, ErrorRecordKeyOrder) {
  // The message holds non-ASCII text, which must come out unescaped, and a line break, which must
  // come out as \n.
  AppError e = AppError::make("FILE_NOT_FOUND", "文件不存在。\n", true);
  EXPECT_EQ(to_text(e), R"({"code":"FILE_NOT_FOUND","message":"文件不存在。\n","retryable":true})");
  EXPECT_EQ(json::write(to_json(e)), to_text(e));
}

// The developer detail is for logs: no answer carries it.
TEST(Writer, AnErrorsDeveloperDetailIsNeverWritten) {
  // Differs from a plain error only by the detail, so any trace of it in the text would break the
  // comparison.
  AppError e = AppError::make("FILE_NOT_FOUND", "文件不存在。", true).with_detail("open: No such file or directory");
  EXPECT_EQ(to_text(e), R"({"code":"FILE_NOT_FOUND","message":"文件不存在。","retryable":true})");
  EXPECT_EQ(json::write(to_json(e)), to_text(e));
  // Equality ignores the detail as well.
  EXPECT_EQ(e, AppError::make("FILE_NOT_FOUND", "文件不存在。", true));
}

// Fills some optional fields and leaves others unset, so both branches of the optional encoding
// are compared.
TEST(Writer, BothFormsAgreeOnAFullProfile) {
  profiles::AgentProfile p;
  p.agent_id = AgentId::workbuddy;
  p.masked_key = "sk-abc••••••wxyz";
  p.original = profiles::OriginalProfile{"原配置", std::nullopt, "m", "api_key", true};
  p.files = {"/a", "/b"};
  p.usage = site::KeyUsage{"1", "2", "3", true, "t"};
  // Set while the token usage itself stays empty, the reverse of `usage` above, which has a value
  // and no error.
  p.token_usage_error = AppError::make("TOKEN_USAGE_UNAVAILABLE", "不可用", false);
  EXPECT_EQ(to_text(p), json::write(to_json(p)));
  json::Record r = to_json(p);
  std::vector<std::string> keys;
  // Walks the record in its own order. The expected list is not alphabetical, so it also proves
  // that the record keeps the order in which keys were added.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId",
                                            "revision",
                                            "model",
                                            "hasKey",
                                            "maskedKey",
                                            "siteNote",
                                            "originalNote",
                                            "active",
                                            "original",
                                            "files",
                                            "canApply",
                                            "canRestore",
                                            "pendingChanges",
                                            "requiresMigration",
                                            "applyUnavailable",
                                            "usage",
                                            "usageError",
                                            "tokenUsage",
                                            "tokenUsageError",
                                            "error",
                                            "keptEntries"}));
  // Unset kept entries are null, which stays distinct from an empty list; the key is present
  // either way.
  EXPECT_TRUE(r["keptEntries"].is_null());
  // The second entry has an empty path, which must be written as [] and not dropped.
  p.kept_entries = std::vector<profiles::KeptEntry>{{"/a", {"env", "ANTHROPIC_AUTH_TOKEN"}}, {"/b", {}}};
  EXPECT_EQ(json::write(to_json(p)["keptEntries"]),
            R"([{"file":"/a","entry":["env","ANTHROPIC_AUTH_TOKEN"]},{"file":"/b","entry":[]}])");
}

}  // namespace
}  // namespace ortavi_domain
