// Which proxy an outbound request goes through.
//
// The proxy variables are read by us, in either letter case, and handed to
// the transport explicitly (libcurl on its own ignores an upper-case
// HTTP_PROXY). A loopback target never goes through a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_platform::proxy {

// Reads one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment process_environment();

// The proxy variables as found; an empty text stands for "not set". The
// proxy addresses may carry credentials: never show them.
struct Settings {
  std::string http;      // http_proxy, else HTTP_PROXY
  std::string https;     // https_proxy, else HTTPS_PROXY
  std::string all;       // all_proxy, else ALL_PROXY
  std::string no_proxy;  // no_proxy, else NO_PROXY
};

// Lower-case names win over upper-case ones; empty values count as unset.
Settings from_environment(const Environment& env);

// True for "localhost" and names under ".localhost", 127.0.0.0/8, ::1 and
// ::ffff:127.0.0.0/104. `host` as a URL writes it (IPv6 in brackets or not).
bool is_loopback_host(std::string_view host);

// True when a NO_PROXY list names `host`: "*" names every host; a name
// matches itself and its subdomains (a leading "." or "*." is ignored); an
// IP address or CIDR block matches the addresses it covers. Entries are
// separated by commas; blanks around them are ignored.
bool bypassed(std::string_view no_proxy, std::string_view host);

// The proxy address for a request to `scheme`://`host`, or "" for a direct
// connection: loopback hosts and hosts that NO_PROXY names go direct; an
// https request uses the https proxy, else the all proxy; an http request
// uses the http proxy, else the all proxy.
std::string choose(const Settings& settings, std::string_view scheme, std::string_view host);

}  // namespace ortavi_platform::proxy
