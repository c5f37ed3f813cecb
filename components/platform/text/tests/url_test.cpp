#include "ortavi_platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace url = ortavi_platform::url;
using url::HostKind;
using url::Url;

namespace {

Url must_parse(const std::string& text) {
  auto r = Url::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : std::move(Url::parse("about:blank").value());
}

TEST(Url, EmptyQueryAndFragmentDifferFromMissingOnes) {
  struct Case {
    const char* text;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://h/p", std::nullopt, std::nullopt}, {"https://h/p?", "", std::nullopt},
      {"https://h/p#", std::nullopt, ""},          {"https://h/p?#", "", ""},
      {"https://h/p?a=1#top", "a=1", "top"},       {"mailto:x?", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.text);
    EXPECT_EQ(u.query(), c.query) << c.text;
    EXPECT_EQ(u.fragment(), c.fragment) << c.text;
    // The standard's getters cannot tell them apart; the serialisation can.
    EXPECT_EQ(u.href(), c.text);
  }
  EXPECT_EQ(must_parse("https://h/p?").search(), "");
  EXPECT_EQ(must_parse("https://h/p#").hash(), "");
}

TEST(Url, Accessors) {
  Url u = must_parse("HTTPS://us%65r:p%40ss@EXAMPLE.com:8443/a/./b/../c?x=1#f");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.protocol(), "https:");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "us%65r");
  EXPECT_EQ(u.password(), "p%40ss");
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.host_port(), "example.com:8443");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.pathname(), "/a/c");
  EXPECT_EQ(u.path_segments(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(u.search(), "?x=1");
  EXPECT_EQ(u.hash(), "#f");
  EXPECT_EQ(u.origin(), "https://example.com:8443");
  EXPECT_EQ(u.href(), "https://us%65r:p%40ss@example.com:8443/a/c?x=1#f");
}

TEST(Url, DefaultPortsAreDropped) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> effective;
    const char* href;
  };
  const Case cases[] = {
      {"https://h:443/", std::nullopt, 443, "https://h/"},
      {"https://h:0443", std::nullopt, 443, "https://h/"},
      {"http://h:80", std::nullopt, 80, "http://h/"},
      {"http://h:443", 443, 443, "http://h:443/"},
      {"http://h:18009/ortavi/", 18009, 18009, "http://h:18009/ortavi/"},
      {"sc://h:80/", 80, 80, "sc://h:80/"},
      {"sc://h/", std::nullopt, std::nullopt, "sc://h/"},
      {"file:///x", std::nullopt, std::nullopt, "file:///x"},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.text);
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.port_or_default(), c.effective) << c.text;
    EXPECT_EQ(u.href(), c.href);
  }
  EXPECT_FALSE(Url::parse("https://h:65536/").ok());
  EXPECT_FALSE(Url::parse("https://h:99999999999999999999/").ok());
  EXPECT_FALSE(Url::parse("https://h:1a/").ok());
}

TEST(Url, HostKinds) {
  struct Case {
    const char* text;
    std::optional<HostKind> kind;
    const char* hostname;
    bool has_host;
  };
  const Case cases[] = {
      {"https://LocalHost/", HostKind::kDomain, "localhost", true},
      {"https://B\xC3\xBC"
       "cher.de/",
       HostKind::kDomain, "xn--bcher-kva.de", true},
      {"http://127.0.0.1/", HostKind::kIpv4, "127.0.0.1", true},
      {"http://0x7f.1/", HostKind::kIpv4, "127.0.0.1", true},
      {"http://017700000001/", HostKind::kIpv4, "127.0.0.1", true},
      {"http://2130706433/", HostKind::kIpv4, "127.0.0.1", true},
      {"http://127.1./", HostKind::kIpv4, "127.0.0.1", true},
      {"http://[::1]/", HostKind::kIpv6, "[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]:8080/", HostKind::kIpv6, "[::1]", true},
      {"http://[1:0:0:2:0:0:0:3]/", HostKind::kIpv6, "[1:0:0:2::3]", true},
      {"http://[1:0:2:0:3:0:4:0]/", HostKind::kIpv6, "[1:0:2:0:3:0:4:0]", true},
      {"http://[::ffff:192.168.0.1]/", HostKind::kIpv6, "[::ffff:c0a8:1]", true},
      {"sc://H%41st/", HostKind::kOpaque, "H%41st", true},
      {"file:///etc", HostKind::kEmpty, "", false},
      {"sc:///x", HostKind::kEmpty, "", false},
      {"file://localhost/etc", HostKind::kEmpty, "", false},
      {"mailto:someone@example.com", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.text);
    ASSERT_EQ(u.host().has_value(), c.kind.has_value()) << c.text;
    if (c.kind) {
      EXPECT_EQ(u.host()->kind(), *c.kind) << c.text;
    }
    EXPECT_EQ(u.hostname(), c.hostname) << c.text;
    EXPECT_EQ(u.has_host(), c.has_host) << c.text;
  }
  EXPECT_EQ(must_parse("http://10.0.0.1/").host()->ipv4(), 0x0A000001u);
  auto v6 = must_parse("http://[2001:db8::1]/").host()->ipv6();
  EXPECT_EQ(v6[0], 0x2001);
  EXPECT_EQ(v6[1], 0x0db8);
  EXPECT_EQ(v6[7], 1);
  for (const char* bad : {"http://256.0.0.1/", "http://1.2.3.4.5/", "http://09/", "http://[::1/", "http://[1::2::3]/",
                          "http://a b/", "http://a%25b/", "https://", "https://u@/"}) {
    EXPECT_FALSE(Url::parse(bad).ok()) << bad;
  }
  // ASCII labels are not Punycode-checked: "xn--" ones pass as written (lowercased).
  const std::pair<const char*, const char*> passed[] = {{"http://xn--/", "http://xn--/"},
                                                        {"http://XN--A.com/", "http://xn--a.com/"},
                                                        {"http://a.b.c.xn--pokxncvks/", "http://a.b.c.xn--pokxncvks/"}};
  for (auto [text, href] : passed) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->href(), href) << text;
  }
}

TEST(Url, ParsesAgainstABase) {
  auto base = Url::parse("https://h/a/b?q#f");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"c", "https://h/a/c"},           {"../c", "https://h/c"},     {"/c", "https://h/c"},
      {"?x", "https://h/a/b?x"},        {"#g", "https://h/a/b?q#g"}, {"", "https://h/a/b?q"},
      {"//other/x", "https://other/x"}, {"http://x/", "http://x/"},
  };
  for (const auto& c : cases) {
    auto r = Url::parse(c.input, *base);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
  EXPECT_EQ(Url::parse("c", "https://h/a/b")->href(), "https://h/a/c");
  EXPECT_FALSE(Url::parse("c", "not a url").ok());
  EXPECT_FALSE(Url::parse("c").ok());
  EXPECT_FALSE(Url::parse("c", "mailto:x").ok());
}

TEST(Url, RemovingTheDisplayParts) {
  // What the display of a base address keeps: scheme, host, port, path.
  Url u = must_parse("https://user:pw@API.Example.COM:8443/v1?key=k#frag");
  u.set_username("");
  u.set_password("");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://api.example.com:8443/v1");
  EXPECT_FALSE(u.includes_credentials());

  Url bare = must_parse("https://Example.com");
  EXPECT_EQ(bare.href(), "https://example.com/");
}

TEST(Url, Setters) {
  Url u = must_parse("https://h/p");
  u.set_username("a b:c@d");
  u.set_password("p/w");
  EXPECT_EQ(u.href(), "https://a%20b%3Ac%40d:p%2Fw@h/p");
  u.set_password("");
  EXPECT_EQ(u.href(), "https://a%20b%3Ac%40d@h/p");

  u.set_pathname("x/./y/../z?#");
  EXPECT_EQ(u.pathname(), "/x/z%3F%23");
  u.set_pathname("");
  EXPECT_EQ(u.pathname(), "/");

  u.set_query("");
  EXPECT_EQ(u.query(), "");
  EXPECT_EQ(u.href(), "https://a%20b%3Ac%40d@h/?");
  u.set_query("?a b#c'");
  EXPECT_EQ(u.query(), "?a%20b%23c%27");
  u.set_query(std::nullopt);
  EXPECT_FALSE(u.query().has_value());

  u.set_fragment("x y#`");
  EXPECT_EQ(u.fragment(), "x%20y#%60");
  u.set_fragment("");
  EXPECT_EQ(u.href(), "https://a%20b%3Ac%40d@h/#");
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://a%20b%3Ac%40d@h/");

  // The query of a non-special URL keeps "'".
  Url sc = must_parse("sc://h/p");
  sc.set_query("it's");
  EXPECT_EQ(sc.href(), "sc://h/p?it's");
}

TEST(Url, SettersLeaveWhatTheUrlCannotHold) {
  Url file = must_parse("file:///etc/hosts");
  file.set_username("u");
  file.set_password("p");
  EXPECT_EQ(file.href(), "file:///etc/hosts");

  // The empty host of a non-special URL cannot carry them either.
  Url empty_host = must_parse("sc:///p");
  empty_host.set_username("u");
  EXPECT_EQ(empty_host.href(), "sc:///p");

  Url mail = must_parse("mailto:a@b");
  mail.set_username("u");
  mail.set_pathname("/other");
  EXPECT_EQ(mail.href(), "mailto:a@b");

  // Removing the query of an opaque path keeps the escaped space.
  Url opaque = must_parse("sc:a ?q");
  EXPECT_EQ(opaque.pathname(), "a%20");
  opaque.set_query(std::nullopt);
  EXPECT_EQ(opaque.href(), "sc:a%20");
  EXPECT_EQ(must_parse(opaque.href()).href(), "sc:a%20");
}

TEST(Url, InputCleanup) {
  EXPECT_EQ(must_parse("  \t https://h/a\tb\n?c\r#d \x01").href(), "https://h/ab?c#d");
  // Bytes that are not UTF-8 read as U+FFFD.
  EXPECT_EQ(must_parse("https://h/\xFF").pathname(), "/%EF%BF%BD");
  EXPECT_EQ(must_parse("https://h/\xC3\xA9?\xC3\xA9").href(), "https://h/%C3%A9?%C3%A9");
}

TEST(Url, ErrorsQuoteNothing) {
  for (const char* bad : {"", "no scheme", "https://secret-token@/", "https://[secret-token/", "http://sec ret/"}) {
    auto r = Url::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.kind(), url::Refusal::invalid_url);
    EXPECT_EQ(r.error().detail.find("secret"), std::string::npos);
  }
}

TEST(PercentEncoding, DecodeKeepsMalformedEscapes) {
  EXPECT_EQ(url::percent_decode("%41%62%2f"), "Ab/");
  EXPECT_EQ(url::percent_decode("%4"), "%4");
  EXPECT_EQ(url::percent_decode("%zz%"), "%zz%");
  EXPECT_EQ(url::percent_decode("a+b"), "a+b");
  EXPECT_EQ(url::percent_decode("%FF"), "\xFF");
  EXPECT_EQ(url::percent_decode_lossy("%FF%C3%A9"), "\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(url::percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");
}

TEST(PercentEncoding, Sets) {
  const std::string all = " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~az09-._*";
  EXPECT_EQ(url::percent_encode(all, url::EncodeSet::kC0Control), all);
  EXPECT_EQ(url::percent_encode(all, url::EncodeSet::kQuery), "%20%22%23%3C%3E?^`{}/:;=@[\\]|$%&+,!'()~az09-._*");
  EXPECT_EQ(url::percent_encode(all, url::EncodeSet::kPath),
            "%20%22%23%3C%3E%3F%5E%60%7B%7D/:;=@[\\]|$%&+,!'()~az09-._*");
  EXPECT_EQ(url::percent_encode(all, url::EncodeSet::kComponent),
            "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!'()~"
            "az09-._*");
  EXPECT_EQ(url::percent_encode(all, url::EncodeSet::kFormUrlencoded, true),
            "+%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%27%28%29%7E"
            "az09-._*");
  EXPECT_EQ(url::percent_encode("\x7F\xC3\xA9\n", url::EncodeSet::kC0Control), "%7F%C3%A9%0A");
}

TEST(FormUrlencoded, ParsesPairs) {
  auto pairs = url::parse_form_urlencoded("a=1&&b=x+y%20z&c&=e&f==g&%C3%A9=%FF&k=%zz");
  const url::QueryPairs want = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "e"}, {"f", "=g"}, {"\xC3\xA9", "\xEF\xBF\xBD"}, {"k", "%zz"}};
  EXPECT_EQ(pairs, want);
  EXPECT_TRUE(url::parse_form_urlencoded("").empty());
  EXPECT_TRUE(url::parse_form_urlencoded("&&").empty());

  EXPECT_EQ(url::serialize_form_urlencoded({{"platform", "workbuddy-darwin-arm64"}}),
            "platform=workbuddy-darwin-arm64");
  EXPECT_EQ(url::serialize_form_urlencoded({{"a b", "c&d=e"}, {"", ""}}), "a+b=c%26d%3De&=");
  EXPECT_EQ(url::parse_form_urlencoded(url::serialize_form_urlencoded(want)), want);

  Url u = must_parse("https://h/?Sig=abc%2B1&key=x+y");
  EXPECT_EQ(u.query_pairs(), (url::QueryPairs{{"Sig", "abc+1"}, {"key", "x y"}}));
}

TEST(DomainToAscii, StrictAddsStd3AndLengthRules) {
  EXPECT_EQ(url::domain_to_ascii("Example.COM").value_or(""), "example.com");
  EXPECT_EQ(url::domain_to_ascii("a_b.com").value_or(""), "a_b.com");
  EXPECT_FALSE(url::domain_to_ascii("a_b.com", true).ok());
  const std::string long_label(64, 'a');
  EXPECT_TRUE(url::domain_to_ascii(long_label + ".com").ok());
  EXPECT_FALSE(url::domain_to_ascii(long_label + ".com", true).ok());
  EXPECT_EQ(url::domain_to_ascii("B\xC3\xBC"
                                 "cher.de",
                                 true)
                .value_or(""),
            "xn--bcher-kva.de");
  EXPECT_EQ(url::domain_to_ascii("xn--a.com").value_or(""), "xn--a.com");
  for (const char* bad : {"", "a b", "a%b", "\xE2\x80\x8D.example"}) {
    auto r = url::domain_to_ascii(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.kind(), url::Refusal::invalid_domain);
    }
  }
}

}  // namespace
