/*
 * Checks how a proxy is picked for a request, from reading the variables to the final choice. The
 * first tests pass from_environment a lookup backed by a map, so the variables it sees are set by
 * the test. The host rules, loopback and the no-proxy list, are then checked alone through tables
 * of cases. The last tests fill Settings by hand and check that choose applies those rules ahead
 * of any configured proxy. An empty string means no proxy throughout.
 */
#include "ortavi_platform/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ortavi_platform::proxy {
namespace {

// The lambda owns the map, so the lookup stays valid after this function returns. An absent name
// gives nullopt but a name mapped to "" gives an empty string, which lets a test tell unset from
// empty.
Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Proxy, ReadsEveryVariableInEitherCase) {
  const auto upper = from_environment(env_of({{"HTTP_PROXY", "http://h:1"},
                                              {"HTTPS_PROXY", "http://s:2"},
                                              {"ALL_PROXY", "socks5://a:3"},
                                              {"NO_PROXY", "internal.example"}}));
  EXPECT_EQ(upper.http, "http://h:1");
  EXPECT_EQ(upper.https, "http://s:2");
  EXPECT_EQ(upper.all, "socks5://a:3");
  EXPECT_EQ(upper.no_proxy, "internal.example");

  const auto lower = from_environment(env_of(
      {{"http_proxy", "http://h:1"}, {"https_proxy", "http://s:2"}, {"all_proxy", "socks5://a:3"}, {"no_proxy", "*"}}));
  EXPECT_EQ(lower.http, "http://h:1");
  EXPECT_EQ(lower.https, "http://s:2");
  EXPECT_EQ(lower.all, "socks5://a:3");
  EXPECT_EQ(lower.no_proxy, "*");
}

TEST(Proxy, LowerCaseWinsAndEmptyCountsAsUnset) {
  const auto s = from_environment(env_of({{"https_proxy", "http://lower:1"},
                                          {"HTTPS_PROXY", "http://upper:2"},
                                          {"http_proxy", ""},
                                          {"HTTP_PROXY", "http://upper:3"}}));
  EXPECT_EQ(s.https, "http://lower:1");
  EXPECT_EQ(s.http, "http://upper:3");
  EXPECT_EQ(s.all, "");
  // An Environment built without a lookup must also give empty settings.
  EXPECT_EQ(from_environment(Environment{}).https, "");
}

TEST(Proxy, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.255.1.9", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"[::2]", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"[::ffff:10.0.0.1]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Proxy, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"*.example.com", "a.example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"other.org, example.com ", "x.example.com", true},
      {"other.org,,", "example.com", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"[2001:db8::1]", "[2001:db8::1]", true},
      {"10.0.0.0/8", "ten.example", false},
      {"example.com", "10.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bypassed(c.list, c.host), c.bypass) << c.list << " / " << c.host;
}

TEST(Proxy, ChoosesByScheme) {
  Settings s;
  s.http = "http://plain-proxy:1";
  s.https = "http://tls-proxy:2";
  s.all = "socks5://all-proxy:3";
  s.no_proxy = "direct.example, 10.0.0.0/8";
  EXPECT_EQ(choose(s, "https", "api.example"), "http://tls-proxy:2");
  EXPECT_EQ(choose(s, "http", "api.example"), "http://plain-proxy:1");
  EXPECT_EQ(choose(s, "https", "direct.example"), "");
  EXPECT_EQ(choose(s, "https", "10.9.8.7"), "");
  // The catch-all proxy is set here, yet ftp gets none: it backs up http and https, as the checks
  // below show.
  EXPECT_EQ(choose(s, "ftp", "api.example"), "");

  s.https.clear();
  s.http.clear();
  EXPECT_EQ(choose(s, "https", "api.example"), "socks5://all-proxy:3");
  EXPECT_EQ(choose(s, "http", "api.example"), "socks5://all-proxy:3");
}

TEST(Proxy, LoopbackNeverGoesThroughAProxy) {
  Settings s;
  // With all three proxies set and no_proxy left alone, an empty answer has to come from the
  // loopback rule.
  s.http = s.https = s.all = "http://proxy.example:8080";
  for (const char* host : {"localhost", "127.0.0.1", "127.0.0.2", "[::1]", "api.localhost"}) {
    EXPECT_EQ(choose(s, "https", host), "") << host;
    EXPECT_EQ(choose(s, "http", host), "") << host;
  }
}

}  // namespace
}  // namespace ortavi_platform::proxy
