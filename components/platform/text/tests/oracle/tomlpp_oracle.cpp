// Hands a text to toml++ with asserts and formatters switched off, and turns a normal return or a
// thrown error into a Verdict the caller can read.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#define TOML_ASSERT(expr) static_cast<void>(0)
#include "tomlpp_oracle.hpp"

#include <toml++/toml.h>

namespace toml_oracle {

Verdict tomlpp_parse(std::string_view text) {
  Verdict v;
  try {
    auto parsed = toml::parse(text);
    static_cast<void>(parsed);
    v.accepted = true;
  } catch (const toml::parse_error& e) {
    v.why = std::string(e.description());
  } catch (...) {
    v.why = "toml++ failed";
  }
  return v;
}

}  // namespace toml_oracle
