// Strict JSON round trip: whatever reads writes back (compact and pretty) to
// text that reads as the same value and writes the same bytes again. A
// refusal says only why, the same words for every input. The ordered
// record's reading accepts and refuses alike, to the same value. The
// streaming writer gives the tree writer's bytes, nested or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/json_writer.hpp"

namespace json = ortavi_platform::json;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string refusal_message(std::string_view text) {
  auto r = json::parse_strict(text);
  check(!r.ok());
  return r.error().detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string syntax = refusal_message("");
  static const std::string duplicate = refusal_message(R"({"a": 1, "a": 2})");
  static const std::string too_deep = refusal_message(std::string(json::kMaxDepth + 1, '['));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse_strict(text);
  auto record = json::parse_strict_record(text);
  check(record.ok() == parsed.ok());
  if (!record.ok()) check(record.kind() == parsed.kind());
  if (record.ok()) {
    auto from_record = json::parse_strict(json::write(*record));
    check(from_record.ok() && json::equal(*from_record, *parsed));
  }
  if (!parsed.ok()) {
    const std::string& m = parsed.error().detail;
    switch (parsed.kind()) {
      case json::Refusal::syntax:
        check(m == syntax);
        break;
      case json::Refusal::duplicate_key:
        check(m == duplicate);
        break;
      case json::Refusal::too_deep:
        check(m == too_deep);
        break;
    }
    return 0;
  }
  // The whole text was read: a NUL byte (after which a lexer might stop) is
  // never part of an accepted text.
  check(text.find('\0') == std::string_view::npos);
  const json::Value& v = *parsed;
  for (bool pretty : {false, true}) {
    const std::string written = json::write(v, pretty);
    auto again = json::parse_strict(written);
    check(again.ok());
    check(json::equal(v, *again));
    check(json::write(*again, pretty) == written);
    // The ordered form writes the same text.
    check(json::write(json::to_record(v), pretty) == written);
    std::string streamed;
    json::Writer w(streamed, pretty);
    w.value(v);
    check(streamed == written && !w.replaced());
    // Inside a record, under a member and as an element, as the tree writer
    // nests it.
    json::Record outer = json::Record::object();
    outer["a"] = json::Record::array({*record, json::to_record(v)});
    std::string nested;
    json::Writer n(nested, pretty);
    n.begin_object();
    n.key("a");
    n.begin_array();
    n.value(*record);
    n.value(v);
    n.end_array();
    n.end_object();
    check(nested == json::write(outer, pretty));
  }
  return 0;
}
