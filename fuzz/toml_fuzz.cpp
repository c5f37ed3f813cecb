// Parse/print round trip of the lossless TOML parser, and edits whose output
// must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ortavi_platform/toml.hpp"

namespace toml = ortavi_platform::toml;

namespace {

void must_parse(const std::string& text) {
  if (!toml::Document::parse(text).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return 0;
  if (doc->print() != text) std::abort();
  (void)doc->to_json();

  auto root = doc->root();
  auto keys = root.keys();
  if (!root.set("fuzz", toml::Value::string("v\"\n")).ok()) std::abort();
  must_parse(doc->print());
  for (const std::string& k : keys) {
    if (auto t = root.table(k)) {
      if (!t->kind("fuzz_in")) {
        auto made = t->insert_table("fuzz_in");
        if (made.ok() && !made->set("k", toml::Value::integer(1)).ok()) std::abort();
        must_parse(doc->print());
      }
      break;
    }
  }
  if (!keys.empty()) {
    root.remove(keys.front());
    must_parse(doc->print());
    if (keys.size() > 1) {
      if (!root.set(keys.back(), toml::Value::table({{"x", toml::Value::boolean(true)}})).ok()) {
        std::abort();
      }
      must_parse(doc->print());
    }
  }
  return 0;
}
