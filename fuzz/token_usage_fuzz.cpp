// The relay's token log: no crash; a refusal is one of the two fixed errors;
// an accepted log's sums hold together and match the sums taken over the
// strict JSON reader's tree of the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ortavi_infrastructure/token_usage.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/time.hpp"

namespace json = ortavi_platform::json;
namespace token_usage = ortavi_infrastructure::token_usage;
namespace time_ = ortavi_platform::time;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using u128 = unsigned __int128;

// A decimal text of digits as a number (every sum here is far below 2^128).
u128 value_of(const std::string& s) {
  check(!s.empty() && (s == "0" || s[0] != '0'));
  u128 v = 0;
  for (char c : s) {
    check(c >= '0' && c <= '9');
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

struct Sums {
  u128 input = 0, output = 0;
  std::uint64_t counted = 0, records = 0;
  std::optional<std::int64_t> earliest, latest;
};

// The sums over the tree, for a log the parser accepted.
Sums sums_of(const json::Value& root) {
  Sums s;
  for (const json::Value& r : root.at("data")) {
    ++s.records;
    if (r.at("type").get<std::uint64_t>() != 2) continue;
    ++s.counted;
    s.input += r.at("prompt_tokens").get<std::uint64_t>();
    s.output += r.at("completion_tokens").get<std::uint64_t>();
    const std::int64_t at = r.at("created_at").get<std::int64_t>();
    if (!s.earliest || at < *s.earliest) s.earliest = at;
    if (!s.latest || at > *s.latest) s.latest = at;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const time_::ManualClock clock(*time_::UtcTime::from_unix(1767225600));
  static const std::string invalid = token_usage::parse("", clock).error().message;
  static const std::string unavailable = token_usage::parse(R"({"success": false})", clock).error().message;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto usage = token_usage::parse(bytes, clock);
  if (!usage.ok()) {
    const auto& e = usage.error();
    check((e.code == "TOKEN_USAGE_INVALID" && e.message == invalid) ||
          (e.code == "TOKEN_USAGE_UNAVAILABLE" && e.message == unavailable));
    return 0;
  }
  const u128 in = value_of(usage->input_tokens);
  const u128 out = value_of(usage->output_tokens);
  check(value_of(usage->total_tokens) == in + out);
  check(usage->record_count <= token_usage::kMaxRecords);
  check(usage->request_count <= usage->record_count);
  check(usage->from.has_value() == (usage->request_count > 0));
  check(usage->to.has_value() == usage->from.has_value());
  check(usage->fetched_at == time_::format_millis(clock.now()));

  auto tree = json::parse_strict(bytes);
  if (!tree.ok()) return 0;  // e.g. a number beyond a double's range elsewhere
  const Sums s = sums_of(*tree);
  check(s.input == in && s.output == out);
  check(s.counted == usage->request_count && s.records == usage->record_count);
  if (s.earliest) {
    check(*usage->from == *token_usage::date(*s.earliest));
    check(*usage->to == *token_usage::date(*s.latest));
  }
  return 0;
}
