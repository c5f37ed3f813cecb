// Parse, re-parse the serialisation (it must read back as itself), then run
// the setters on the result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ortavi_platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ortavi_platform::url::Url;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = Url::parse(input);
  if (!parsed.ok()) return 0;
  std::string href = parsed->href();
  auto again = Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  Url u = *parsed;
  u.set_username(input.substr(0, size / 2));
  u.set_password(input.substr(size / 2));
  u.set_query(input);
  u.set_fragment(std::nullopt);
  u.set_pathname(input);
  auto edited = Url::parse(u.href());
  if (!edited.ok()) std::abort();
  return 0;
}
