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

// The argument text of a call of `command`: the request, and for
// `app_install_update` the progress channel as the shell passes it.
inline std::string args_for(std::string_view command, std::string_view payload, std::string_view id = kId) {
  std::string args = request(payload, id);
  if (command == "app_install_update") args.insert(args.size() - 1, R"(,"onProgress":{"__ortaviChannel":1})");
  return args;
}

}  // namespace ortavi_desktop::testing
