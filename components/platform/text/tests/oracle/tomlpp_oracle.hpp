// toml++ behind a narrow call, so that only its own translation unit sees
// its headers (that unit is built without sanitizers: toml++ is a test
// oracle, and undefined behaviour inside it must not abort our tests).
#pragma once

#include <string>
#include <string_view>

namespace toml_oracle {

struct Verdict {
  bool accepted = false;
  std::string why;  // toml++'s description of a refusal
};

Verdict tomlpp_parse(std::string_view text);

}  // namespace toml_oracle
