/*
 * Picks the proxy URL for one request, with an empty string meaning a direct connection.
 * from_environment fills Settings through an injected lookup function, and choose then tests the
 * host before it looks at the scheme: loopback first, then the NO_PROXY list, then the scheme's
 * own proxy with the all-scheme one as fallback. Host checks work on text alone, so a name is not
 * resolved to compare it with an address block. Nothing is kept between calls.
 */
#include "ortavi_platform/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace ortavi_platform::proxy {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP literal as 16 bytes (IPv4 as IPv4-mapped IPv6) and its family.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parse_ip(std::string_view text) {
  text = unbracket(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  Address a;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a.v4 = true;
    a.bytes[10] = 0xff;
    a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, buf, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(a.bytes.data(), buf, 16);
    return a;
  }
  return std::nullopt;
}

// Compares the leading bits byte by byte; bits must not exceed 128, and 0 matches any host. For 20
// bits, two bytes are compared whole and the third with take = 4, mask 0xf0.
bool prefix_matches(const Address& net, unsigned bits, const Address& host) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((net.bytes[i] & mask) != (host.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// An entry of NO_PROXY that is an address or a CIDR block; nullopt when the
// entry is a name.
std::optional<bool> ip_entry_matches(std::string_view entry, const std::optional<Address>& host) {
  std::string_view addr = entry;
  std::optional<unsigned> bits;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    const std::string_view digits = entry.substr(slash + 1);
    // Three digits at most keep n at 999 or less, so it cannot overflow before the range check
    // below.
    if (digits.empty() || digits.size() > 3) return false;
    unsigned n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    bits = n;
  }
  const auto net = parse_ip(addr);
  if (!net) {
    if (bits) return false;  // "name/NN" is no name either
    return std::nullopt;
  }
  if (!host || host->v4 != net->v4) return false;
  const unsigned max_bits = net->v4 ? 32 : 128;
  unsigned b = bits.value_or(max_bits);
  if (b > max_bits) return false;
  if (net->v4) b += 96;
  return prefix_matches(*net, b, *host);
}

// An empty variable counts as unset, so an empty lower-case one lets the upper-case one through.
std::string first_set(const Environment& env, const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string n(name);
    const char* v = std::getenv(n.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change of the environment may invalidate the pointer.
    return std::string(v);
  };
}

Settings from_environment(const Environment& env) {
  Settings s;
  if (!env) return s;
  s.http = first_set(env, "http_proxy", "HTTP_PROXY");
  s.https = first_set(env, "https_proxy", "HTTPS_PROXY");
  s.all = first_set(env, "all_proxy", "ALL_PROXY");
  s.no_proxy = first_set(env, "no_proxy", "NO_PROXY");
  return s;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(unbracket(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  constexpr std::string_view suffix = ".localhost";
  if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return true;
  }
  const auto a = parse_ip(h);
  if (!a) return false;
  // 127.0.0.0/8 (also as IPv4-mapped IPv6) or ::1.
  static const std::array<unsigned char, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a->bytes == v6_loopback) return true;
  const bool mapped = std::all_of(a->bytes.begin(), a->bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      a->bytes[10] == 0xff && a->bytes[11] == 0xff;
  return mapped && a->bytes[12] == 127;
}

bool bypassed(std::string_view no_proxy, std::string_view host) {
  std::string h = lower(unbracket(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  const auto host_ip = parse_ip(h);
  std::string_view rest = no_proxy;
  while (true) {
    const auto comma = rest.find(',');
    std::string entry = lower(trim(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") return true;
      // Three outcomes: true ends the search, false means an address entry that did not match, and
      // nullopt leaves a name, which is compared only with hosts that are not addresses
      // themselves.
      if (auto ip = ip_entry_matches(entry, host_ip)) {
        if (*ip) return true;
      } else if (!host_ip) {
        std::string_view name = entry;
        if (name.substr(0, 2) == "*.")
          name.remove_prefix(2);
        else if (name.substr(0, 1) == ".")
          name.remove_prefix(1);
        while (!name.empty() && name.back() == '.') name.remove_suffix(1);
        if (!name.empty()) {
          if (h == name) return true;
          // The dot test keeps matches on label boundaries: for example.com, api.example.com
          // passes, while badexample.com has 'd' at index 14 - 11 - 1 = 2 and does not.
          if (h.size() > name.size() && h[h.size() - name.size() - 1] == '.' &&
              h.compare(h.size() - name.size(), name.size(), name) == 0) {
            return true;
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string choose(const Settings& settings, std::string_view scheme, std::string_view host) {
  if (is_loopback_host(host)) return {};
  if (!settings.no_proxy.empty() && bypassed(settings.no_proxy, host)) return {};
  const std::string s = lower(scheme);
  const std::string* specific = nullptr;
  if (s == "https")
    specific = &settings.https;
  else if (s == "http")
    specific = &settings.http;
  else
    return {};
  // A scheme other than http and https has already returned empty, so the all-scheme proxy serves
  // only these two.
  if (!specific->empty()) return *specific;
  return settings.all;
}

}  // namespace ortavi_platform::proxy
