// Parse/print round trip of the lossless TOML parser, edits whose output
// must parse again, and insertions that leave no trace once removed.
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

// A new table, and a new value in the first table, removed again: the text
// comes back byte for byte.
void insert_and_remove(std::string_view text) {
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) std::abort();
  auto root = doc->root();
  if (!root.kind("fuzz_new")) {
    auto made = root.insert_table("fuzz_new");
    if (!made.ok() || !made->set("k", toml::Value::integer(1)).ok()) std::abort();
    root.remove("fuzz_new");
    if (doc->print() != text) std::abort();
  }
  // A table that holds a value (one that holds only sub-tables may have a
  // header the editor cannot tell from one it wrote).
  for (const std::string& k : root.keys()) {
    auto t = root.table(k);
    if (!t || t->kind("fuzz_in")) continue;
    bool holds_value = false;
    for (const std::string& m : t->keys()) holds_value = holds_value || t->kind(m) == toml::ItemKind::Value;
    if (!holds_value) continue;
    if (!t->set("fuzz_in", toml::Value::integer(1)).ok()) std::abort();
    t->remove("fuzz_in");
    if (doc->print() != text) std::abort();
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return 0;
  if (doc->print() != text) std::abort();
  (void)doc->to_json();
  insert_and_remove(text);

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
