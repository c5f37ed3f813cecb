/*
 * Sums the token log of a key into totals, counts and a time span. A visitor checks the rules and
 * adds up each record as it ends, so memory use does not grow with the number of records. It only
 * sets flags when something is wrong; parse() reads them afterwards and decides which error
 * applies, then formats the sums as decimal text.
 */
#include "ortavi_infrastructure/token_usage.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/json_literal.hpp"

namespace ortavi_infrastructure::token_usage {
namespace {

using ortavi_domain::Subsystem;
using ortavi_domain::site::RecentTokenUsage;
using ortavi_platform::AppError;
using ortavi_platform::Result;
namespace jl = ortavi_platform::json::literal;

AppError invalid() {
  return ortavi_domain::raise(Subsystem::stores, "TOKEN_USAGE_INVALID", "Token 日志响应格式不受支持。");
}
AppError unavailable() {
  return ortavi_domain::raise(Subsystem::stores, "TOKEN_USAGE_UNAVAILABLE", "本站暂未开放此 Key 的 Token 日志查询。");
}

// An integer literal as a number in [lo, hi] of its type; "-0" is zero.
template <class T>
std::optional<T> integer(std::string_view literal, T lo, T hi) {
  if (!jl::is_integer_literal(literal)) return std::nullopt;
  // from_chars takes no minus sign for an unsigned type, so "-0" would fail without this.
  if (literal == "-0") literal = "0";
  T out{};
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  // Overflow is an error, not a wrap: 18446744073709551616 is one too many for 64 unsigned bits
  // and gives nullopt.
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  if (out < lo || out > hi) return std::nullopt;
  return out;
}

// One record's fields as read; an absent or null field is empty.
struct Entry {
  bool has_type = false;
  std::uint64_t type = 0;
  std::optional<std::uint64_t> prompt, completion;
  std::optional<std::int64_t> created;
};

// Checks the envelope's and each record's type rules while it reads, and sums
// the type-2 records as they end, so nothing of the log is kept.
class LogVisitor final : public jl::Visitor {
 public:
  bool breach = false;           // the document breaks the tables
  bool counted_invalid = false;  // a type-2 record lacks a field or has an unusable time
  std::optional<jl::Kind> root;
  std::optional<bool> success;
  std::optional<jl::Kind> data;
  std::uint64_t records = 0;
  std::uint64_t counted = 0;
  // Token counts may use all 64 bits, so two records can already overflow a 64-bit sum; 128 bits
  // leave room for 2^64 of them.
  unsigned __int128 input = 0, output = 0;
  std::optional<std::int64_t> earliest, latest;

  // Handles a value by its depth: the root, the envelope's members, a record in `data`, a field of
  // a record. Anything deeper or unknown is ignored. After a breach nothing more is looked at.
  void value(const jl::Path& path, jl::Kind kind, std::string_view text, bool flag) override {
    if (breach) return;
    if (path.empty()) {
      root = kind;
      if (kind != jl::Kind::object) breach = true;
      return;
    }
    if (path.size() == 1) {
      if (path[0].name == "success") {
        if (kind != jl::Kind::boolean)
          breach = true;
        else
          success = flag;
      } else if (path[0].name == "data") {
        // Null is let through here because an answer with `success` false may have no log; parse()
        // insists on an array when `success` is true.
        if (kind != jl::Kind::array && kind != jl::Kind::null)
          breach = true;
        else
          data = kind;
      }
      return;
    }
    if (!in_data(path)) return;
    if (path.size() == 2) {
      if (kind != jl::Kind::object) {
        breach = true;
        return;
      }
      ++records;
      // Starts each record empty, so a field missing from this one is not taken over from the one
      // before.
      entry_ = Entry{};
      return;
    }
    if (path.size() != 3) return;
    field(path[2].name, kind, text);
  }

  // Judges a record only once it is complete, because its fields may come in any order and the
  // counts can precede `type`. The length is tested before in_data(), which reads path[1].
  void end(const jl::Path& path, jl::Kind kind) override {
    if (breach || kind != jl::Kind::object || path.size() != 2 || !in_data(path)) return;
    // A record without `type` breaks the whole document, as it cannot be told whether it should
    // count.
    if (!entry_.has_type) {
      breach = true;
      return;
    }
    // Other types are counted in `records` but not summed. After an unusable type-2 record the
    // sums no longer matter, though later records are still checked for breaches.
    if (entry_.type != 2 || counted_invalid) return;
    // date() serves as a range check here, so that parse() can format the earliest and latest
    // times later.
    if (!entry_.prompt || !entry_.completion || !entry_.created || !date(*entry_.created).ok()) {
      counted_invalid = true;
      return;
    }
    input += *entry_.prompt;
    output += *entry_.completion;
    ++counted;
    const std::int64_t at = *entry_.created;
    if (!earliest || at < *earliest) earliest = at;
    if (!latest || at > *latest) latest = at;
  }

 private:
  // Needs a path of at least two steps. The second must be an array position, not a member name.
  static bool in_data(const jl::Path& path) {
    return path[0].is_member && path[0].name == "data" && !path[1].is_member;
  }

  // These rules hold for records of every type, so a text in `prompt_tokens` is a breach even
  // where the record would not be summed. Null means absent for the counts and the time, but not
  // for `type`.
  void field(const std::string& name, jl::Kind kind, std::string_view text) {
    constexpr std::uint64_t kU64Max = ~std::uint64_t{0};
    if (name == "type") {
      auto t = kind == jl::Kind::number ? integer<std::uint64_t>(text, 0, 255) : std::nullopt;
      if (!t) {
        breach = true;
        return;
      }
      entry_.has_type = true;
      entry_.type = *t;
    } else if (name == "prompt_tokens" || name == "completion_tokens") {
      if (kind == jl::Kind::null) return;
      auto n = kind == jl::Kind::number ? integer<std::uint64_t>(text, 0, kU64Max) : std::nullopt;
      if (!n) {
        breach = true;
        return;
      }
      (name == "prompt_tokens" ? entry_.prompt : entry_.completion) = *n;
    } else if (name == "created_at") {
      if (kind == jl::Kind::null) return;
      auto n = kind == jl::Kind::number ? integer<std::int64_t>(text, std::numeric_limits<std::int64_t>::min(),
                                                                std::numeric_limits<std::int64_t>::max())
                                        : std::nullopt;
      if (!n) {
        breach = true;
        return;
      }
      entry_.created = *n;
    }
  }

  Entry entry_;
};

}  // namespace

// Standard streams and to_string have no 128-bit overload, so the digits are taken from the end
// and put in front: 120 gives "0", "20", "120". Zero needs its own case, as the loop would leave
// the text empty.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

// Formats Unix seconds as UTC text, refusing times before 1970 or past kMaxSeconds.
Result<std::string> date(std::int64_t seconds) {
  if (seconds < 0 || seconds > kMaxSeconds) return invalid();
  auto t = ortavi_platform::time::UtcTime::from_unix(seconds);
  if (!t) return invalid();
  return ortavi_platform::time::format_seconds(*t);
}

// The order of the checks picks the error. {"success":false,"data":null} is well formed and gives
// TOKEN_USAGE_UNAVAILABLE; the same with "data":5 is a breach and gives TOKEN_USAGE_INVALID. A
// single unusable type-2 record refuses the whole log, so a total is not silently too low.
Result<RecentTokenUsage> parse(std::string_view bytes, const ortavi_platform::time::Clock& clock) {
  if (bytes.size() > kMaxBytes) return invalid();
  LogVisitor v;
  if (!jl::read(bytes, v) || v.breach || !v.success) return invalid();
  if (!*v.success) return unavailable();
  if (v.data != jl::Kind::array) return invalid();
  if (v.records > kMaxRecords || v.counted_invalid) return invalid();

  RecentTokenUsage usage;
  usage.input_tokens = decimal(v.input);
  usage.output_tokens = decimal(v.output);
  usage.total_tokens = decimal(v.input + v.output);
  usage.request_count = v.counted;
  usage.record_count = v.records;
  // Both times are set by the same record at first, so testing one is enough. With no type-2
  // record the totals are "0" and the span stays unset.
  if (v.earliest) {
    ORTAVI_ASSIGN(usage.from, date(*v.earliest));
    ORTAVI_ASSIGN(usage.to, date(*v.latest));
  }
  usage.fetched_at = ortavi_platform::time::format_millis(clock.now());
  return usage;
}

}  // namespace ortavi_infrastructure::token_usage
