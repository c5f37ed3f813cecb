// URLs as browsers read them (the WHATWG URL Standard): parsing against an
// optional base, serialisation, the component getters, replacement of the
// user name, password, path, query and fragment, host parsing (domains
// through UTS 46, IPv4 in every number form, IPv6, opaque hosts),
// percent-encoding and application/x-www-form-urlencoded queries.
//
// Input is UTF-8 text; a byte sequence that is not UTF-8 reads as U+FFFD.
// A failure is a `Refusal` whose detail quotes nothing of the input (URLs
// carry keys and passwords).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_platform::url {

enum class Refusal : std::uint8_t {
  invalid_url,     // not a URL, or a host the URL parser refuses
  invalid_domain,  // a domain UTS 46 refuses (domain_to_ascii)
};
template <class T>
using Outcome = ortavi_platform::Outcome<T, Refusal>;

namespace detail {
class UrlParser;
}

// ---- Percent-encoding -----------------------------------------------------

// The URL Standard's percent-encode sets; each names the set it extends.
enum class EncodeSet {
  kC0Control,       // C0 controls and every byte above 0x7E
  kFragment,        // C0 control + space " < > `
  kQuery,           // C0 control + space " # < >
  kSpecialQuery,    // query + '
  kPath,            // query + ? ^ ` { }
  kUserinfo,        // path + / : ; = @ [ \ ] |
  kComponent,       // userinfo + $ % & + ,
  kFormUrlencoded,  // component + ! ' ( ) ~
};

// Encodes each byte of `bytes` in `set` as %XX (upper-case hex). With
// `space_as_plus` a space becomes "+" (form encoding).
std::string percent_encode(std::string_view bytes, EncodeSet set, bool space_as_plus = false);

// Replaces each %XX (hex, either case) with its byte; a "%" not followed by
// two hex digits stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// percent_decode, then each invalid UTF-8 sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// ---- application/x-www-form-urlencoded ------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", drops empty pieces, splits each at its first "=", turns
// "+" into space and percent-decodes (invalid UTF-8 -> U+FFFD). A leading
// "?" is not special: pass the query without it.
QueryPairs parse_form_urlencoded(std::string_view query);

// The inverse: "name=value" pairs joined by "&", each side form-encoded.
std::string serialize_form_urlencoded(const QueryPairs& pairs);

// ---- Hosts ----------------------------------------------------------------

// UTS 46 ToASCII with the URL Standard's options (non-transitional,
// CheckBidi, CheckJoiners, no hyphen checks); `be_strict` adds the STD3
// rules and DNS length limits. Without `be_strict` an ASCII domain is only
// lowercased ("xn--" labels pass unchecked). Refuses an empty result and one
// holding a forbidden domain code point.
Outcome<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

enum class HostKind {
  kDomain,  // ASCII, lower case, after UTS 46
  kIpv4,
  kIpv6,
  kOpaque,  // the host of a non-special URL, percent-encoded
  kEmpty,   // "file:///x" and non-special "sc:///x"
};

class Host {
 public:
  HostKind kind() const { return kind_; }
  // Domain, opaque or empty host text; the dotted quad; "[...]" compressed.
  std::string serialize() const;
  // Only for kIpv4 / kIpv6.
  std::uint32_t ipv4() const { return ipv4_; }
  const std::array<std::uint16_t, 8>& ipv6() const { return ipv6_; }
  bool operator==(const Host&) const = default;

  static Host domain(std::string ascii);
  static Host opaque(std::string text);
  static Host empty();
  static Host from_ipv4(std::uint32_t address);
  static Host from_ipv6(const std::array<std::uint16_t, 8>& pieces);

 private:
  HostKind kind_ = HostKind::kEmpty;
  std::string text_;
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
};

// The host parser: `is_opaque` for the host of a non-special scheme.
Outcome<Host> parse_host(std::string_view input, bool is_opaque = false);

// ---- URLs -----------------------------------------------------------------

class Url {
 public:
  // Absolute parse (no base).
  static Outcome<Url> parse(std::string_view input);
  static Outcome<Url> parse(std::string_view input, const Url& base);
  // The base is parsed first; a base that does not parse fails the call.
  static Outcome<Url> parse(std::string_view input, std::string_view base);

  // The serialisation.
  std::string href() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" when opaque.
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }   // "https"
  std::string protocol() const { return scheme_ + ":"; }  // "https:"
  bool is_special() const;
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

  // Absent for "mailto:x" or "sc:/x"; kEmpty for "file:///x".
  const std::optional<Host>& host() const { return host_; }
  // True when the URL has a host that is not the empty host.
  bool has_host() const { return host_ && host_->kind() != HostKind::kEmpty; }
  std::string hostname() const { return host_ ? host_->serialize() : std::string(); }
  // hostname plus ":port" when a port is set (the standard's "host" getter).
  std::string host_port() const;
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80, 443, 21...), else none.
  std::optional<std::uint16_t> port_or_default() const;

  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The segments of a hierarchical path ("/a/b" -> {"a", "b"}); empty when
  // the path is opaque.
  const std::vector<std::string>& path_segments() const { return path_; }

  // The query without "?": absent when the URL has no "?", "" after a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  // "?query", or "" when the query is absent or empty.
  std::string search() const;
  QueryPairs query_pairs() const { return parse_form_urlencoded(query_.value_or("")); }
  // The fragment without "#": absent when there is no "#", "" after a bare "#".
  const std::optional<std::string>& fragment() const { return fragment_; }
  std::string hash() const;

  // Replacements, as the standard's setters: the text is percent-encoded
  // where needed. User name and password are left alone when the URL cannot
  // carry them (no host, the empty host, or "file"); "" removes them.
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  // A URL with an opaque path keeps it. "a/../b" is resolved as in parsing,
  // a special URL's path always begins with "/".
  void set_pathname(std::string_view value);
  // nullopt removes the query; "" leaves a bare "?". No leading "?" is
  // stripped: the text is the query itself.
  void set_query(std::optional<std::string_view> value);
  void set_fragment(std::optional<std::string_view> value);

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class detail::UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" -> 80), none for the others
// and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ortavi_platform::url
