// The argument text of one command call.
#pragma once

#include <string>
#include <string_view>

namespace ortavi_desktop::testing {

inline constexpr const char* kId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// {"request":{"requestId":ID,"payload":PAYLOAD}}
inline std::string request(std::string_view payload, std::string_view id = kId) {
  return std::string(R"({"request":{"requestId":")") + std::string(id) + R"(","payload":)" + std::string(payload) +
         "}}";
}

}  // namespace ortavi_desktop::testing
