// Property lists in any encoding: parsing never crashes, and every string
// read from the plain-text form is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ortavi_platform/plist.hpp"
#include "ortavi_platform/unicode.hpp"

namespace {

void check(const ortavi_platform::plist::Node& n) {
  using Kind = ortavi_platform::plist::Node::Kind;
  if (n.kind == Kind::string && !ortavi_platform::unicode::is_valid_utf8(n.text)) std::abort();
  if (n.keys.size() != n.values.size()) std::abort();
  for (const auto& k : n.keys)
    if (!ortavi_platform::unicode::is_valid_utf8(k)) std::abort();
  for (const auto& i : n.items) check(i);
  for (const auto& v : n.values) check(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = ortavi_platform::plist::parse(input);
  if (doc.ok()) check(doc->root);
  return 0;
}
