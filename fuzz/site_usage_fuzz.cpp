// The relay's balance answer: no crash; a refusal is the one fixed error;
// an accepted answer keeps each total as the literal the site wrote, and
// agrees with the strict JSON reader wherever that reader can hold the
// totals exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ortavi_infrastructure/site_usage.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/time.hpp"

namespace json = ortavi_platform::json;
namespace site_usage = ortavi_infrastructure::site_usage;
namespace time_ = ortavi_platform::time;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const json::Value* member(const json::Value& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

bool is_integer(const json::Value* v) { return v != nullptr && v->is_number_integer(); }

// The total as the tree holds it, in decimal.
std::string tree_decimal(const json::Value& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

// The literal with "-0" read as "0".
std::string canonical(const std::string& literal) { return literal == "-0" ? "0" : literal; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const time_::ManualClock clock(*time_::UtcTime::from_unix(1767225600));
  static const std::string refusal = site_usage::parse_usage("", clock).error().message;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto usage = site_usage::parse_usage(bytes, clock);

  auto tree = json::parse_strict(bytes);
  const json::Value* d = tree.ok() ? member(*tree, "data") : nullptr;
  const json::Value* code = tree.ok() ? member(*tree, "code") : nullptr;
  const json::Value* object = d ? member(*d, "object") : nullptr;
  const json::Value* unlimited = d ? member(*d, "unlimited_quota") : nullptr;
  const json::Value* totals[3] = {d ? member(*d, "total_available") : nullptr, d ? member(*d, "total_used") : nullptr,
                                  d ? member(*d, "total_granted") : nullptr};
  const bool fits = bytes.size() <= site_usage::kMaxBytes && code != nullptr && code->is_boolean() &&
                    code->get<bool>() && object != nullptr && object->is_string() && *object == "token_usage" &&
                    unlimited != nullptr && unlimited->is_boolean() && is_integer(totals[0]) && is_integer(totals[1]) &&
                    is_integer(totals[2]);

  if (!usage.ok()) {
    check(usage.error().code == "SITE_RESPONSE_INVALID");
    check(usage.error().message == refusal);
    // An answer the strict reader reads with integer totals is accepted.
    check(!fits);
    return 0;
  }
  const std::string* got[3] = {&usage->total_available, &usage->total_used, &usage->total_granted};
  for (int i = 0; i < 3; ++i) {
    auto again = site_usage::integer_quota(*got[i]);
    check(again.ok() && *again == *got[i]);
    check(bytes.find(*got[i]) != std::string_view::npos);
  }
  check(usage->unit == "raw_quota");
  check(usage->fetched_at == time_::format_millis(clock.now()));
  if (fits) {
    for (int i = 0; i < 3; ++i) check(canonical(*got[i]) == tree_decimal(*totals[i]));
    check(usage->unlimited_quota == unlimited->get<bool>());
  }
  return 0;
}
