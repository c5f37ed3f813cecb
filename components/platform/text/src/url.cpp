// The URL parser's state machine, the serialiser and the setters.
#include "ortavi_platform/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url_internal.hpp"

namespace ortavi_platform::url {

// Gives none for "file" and for schemes it does not know. The parser uses it to drop a redundant
// port, and port_or_default uses it to fill the gap again.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

using detail::is_ascii_alpha;
using detail::is_ascii_digit;

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Lies above 0x10FFFF, the last Unicode code point, so no decoded character can be mistaken for
// the end of input.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_c0_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Input may use `|` in place of `:`. The normalized form below takes only `:`, since kPath
// rewrites the bar before it stores the segment.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must be a whole segment: `C:` and `C:/x` count, `C:x` does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is folded, so `b` has to be given in lower case.
bool equals_ignore_case(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

// Percent-encoded dots count as dots, so `%2E` cannot slip past the path shortening in kPath.
bool is_single_dot(std::u32string_view s) { return s == U"." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::u32string_view s) {
  return s == U".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

std::string ascii(std::u32string_view s) { return unicode::encode(s); }

}  // namespace

namespace detail {

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// A state machine with one character of input per round. parse() moves `pointer_` on after each
// round, so a state that steps it back hands the same character to the next state. The end of
// input gets a round of its own as kEof, which lets states finish their buffers. Results go
// straight into `url_`, which is left half filled on failure: Url::parse then drops it, and the
// setters start only in kPathStart, kQuery or kFragment, from which no failing branch can be
// reached.
class UrlParser {
 public:
  // Runs the state machine over `text`. Without `override` a fresh URL is
  // built into `url`; with one (the setters) only that part of `url` changes.
  static bool run(std::string_view text, const Url* base, Url& url, std::optional<State> override);

 private:
  UrlParser(std::u32string input, const Url* base, Url& url, std::optional<State> override)
      : input_(std::move(input)), base_(base), url_(url), override_(override) {}

  bool parse();
  // Any index outside the input reads as kEof, so looking one character ahead needs no bounds
  // test.
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[i] : kEof;
  }
  std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  std::u32string_view from_pointer() const {
    const auto at_ = static_cast<std::size_t>(pointer_);
    return at_ < input_.size() ? std::u32string_view(input_).substr(at_) : std::u32string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  // Needs a base. The relative states that call this are entered only when `base_` is not null.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void copy_path_from_base() {
    url_.opaque_path_ = base_->opaque_path_;
    url_.path_ = base_->path_;
  }

  std::u32string input_;
  const Url* base_;
  Url& url_;
  std::optional<State> override_;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t pointer_ = 0;
  // Text gathered by the current state. It is cleared on leaving that state, except for a drive
  // letter that kFileHost passes on to kPath.
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool UrlParser::run(std::string_view text, const Url* base, Url& url, std::optional<State> override) {
  std::u32string decoded = unicode::decode_lossy(text);
  std::u32string_view view(decoded);
  // Only a whole URL is trimmed. For a setter, spaces at the ends belong to the value.
  if (!override) {
    while (!view.empty() && is_c0_or_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_c0_or_space(view.back())) view.remove_suffix(1);
  }
  std::u32string input;
  input.reserve(view.size());
  for (char32_t c : view) {
    if (!is_tab_or_newline(c)) input.push_back(c);
  }
  UrlParser parser(std::move(input), base, url, override);
  if (override) parser.state_ = *override;
  return parser.parse();
}

bool UrlParser::parse() {
  for (;;) {
    const char32_t c = at(pointer_);
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(lower(c));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          // Cancels the step at the end of the loop, so kNoScheme sees this character again.
          --pointer_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(lower(c));
        } else if (c == ':') {
          // Must be stored before the tests below, because special() looks at `url_.scheme_`.
          url_.scheme_ = ascii(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(pointer_ + 1) == '/') {
            state_ = State::kPathOrAuthority;
            ++pointer_;
          } else {
            // No slash follows, as in `mailto:x`, so the rest is one opaque string and not a list
            // of segments. kOpaquePath dereferences the optional, so it must hold a string by now.
            url_.opaque_path_ = std::string();
            state_ = State::kOpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::kNoScheme;
          // What looked like a scheme had no colon. The loop's step turns -1 into 0, and the text
          // is read again from its start as a relative reference.
          pointer_ = -1;
        }
        break;

      case State::kNoScheme:
        // A relative reference needs a base, and a base with an opaque path can only take a new
        // fragment.
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return false;
        if (base_->has_opaque_path() && c == '#') {
          url_.scheme_ = base_->scheme_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::kRelative;
          --pointer_;
        } else {
          state_ = State::kFile;
          --pointer_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(pointer_ + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kRelative:
        // special() in the next line depends on this copy.
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            // Some path text follows, so the base's query goes and its last segment makes way. At
            // kEof neither happens: an empty reference yields the base without its fragment.
            url_.query_.reset();
            shorten_path();
            state_ = State::kPath;
            --pointer_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          // A single slash replaces the path but keeps the base's host, port and credentials.
          copy_authority_from_base();
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer_ + 1) == '/') {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Only the last `@` ends the credentials; this one shows that the previous one was part
          // of them. In `u@v:p@h` the first round stores user `u`, the second handles `%40v:p`,
          // giving user `u%40v` and password `p`.
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t cp : buffer_) {
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, cp, EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials were given, but no host follows the `@`.
          if (at_sign_seen_ && buffer_.empty()) return false;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = parse_host_code_points(buffer_, !special());
          if (!host.ok()) return false;
          url_.host_ = std::move(host).value();
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return false;
          auto host = parse_host_code_points(buffer_, !special());
          if (!host.ok()) return false;
          url_.host_ = std::move(host).value();
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - '0');
              // Testing after each digit also prevents overflow: `port` is at most 65535 before
              // the next multiplication, so the result fits in 32 bits however many digits come.
              if (port > 65535) return false;
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return false;
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = Host::empty();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that begins with a drive letter replaces the base's whole path;
            // otherwise only the last segment goes.
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = Host::empty();
            state_ = State::kPathStart;
          } else {
            auto host = parse_host_code_points(buffer_, !special());
            if (!host.ok()) return false;
            url_.host_ = std::move(host).value();
            // In a file URL "localhost" means this machine, so it is stored as the empty host.
            if (url_.host_->kind() == HostKind::kDomain && url_.host_->serialize() == "localhost") {
              url_.host_ = Host::empty();
            }
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (!override_ && c == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        } else if (override_ && !url_.host_) {
          // Setting an empty path on a URL without a host leaves one empty segment, so pathname()
          // gives `/`.
          url_.path_.emplace_back();
        }
        break;

      case State::kPath:
        // In a setter `?` and `#` are part of the path and get encoded below, so they cannot start
        // a query or fragment.
        if (c == kEof || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            // A dot segment at the end leaves an empty segment to keep the closing slash:
            // `/a/b/..` becomes `/a/`. When a slash follows, the next segment takes that place.
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment can be a drive, so `C|` is rewritten to `C:` there and left
            // alone further down.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(ascii(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          }
        } else {
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::kPath);
          // Encoded here, once, so the finished segment can be stored without another pass. The
          // cast keeps a byte from being sign-extended into a large code point.
          for (char ch : encoded) buffer_.push_back(static_cast<unsigned char>(ch));
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space before "?" or "#" is escaped so that it survives a
          // later removal of the query or fragment.
          const char32_t next = at(pointer_ + 1);
          *url_.opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path_, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if ((!override_ && c == '#') || c == kEof) {
          const EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          // Encoding waits until the query is complete. The set depends on the scheme.
          for (char32_t cp : buffer_) append_encoded(*url_.query_, cp, set);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          }
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::kFragment:
        // Nothing but the end of input closes a fragment; a further `#` is just content.
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::kFragment);
        break;
    }
    // Tested before the step, so a state that moved back at kEof gives its successor a round at
    // kEof as well. The loop ends when a state consumes the end.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  return true;
}

}  // namespace detail

Outcome<Url> Url::parse(std::string_view input) {
  Url url;
  if (!detail::UrlParser::run(input, nullptr, url, std::nullopt)) return detail::invalid_url();
  return url;
}

Outcome<Url> Url::parse(std::string_view input, const Url& base) {
  Url url;
  if (!detail::UrlParser::run(input, &base, url, std::nullopt)) return detail::invalid_url();
  return url;
}

Outcome<Url> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  // The base is parsed without a base of its own, so it has to be absolute. Its failure is
  // returned before the input is looked at.
  if (!parsed_base.ok()) return parsed_base.failure();
  return parse(input, *parsed_base);
}

bool Url::is_special() const { return special_scheme(scheme_); }

// Uses the stored parts as they are, since they were encoded when parsed or set.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_port();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  // A query that is present but empty still writes its `?`, unlike in search(). The fragment works
  // the same way.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner.ok() && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return scheme_ + "://" + host_port();
  }
  return "null";
}

// A default port was dropped while parsing, so it does not show up here.
std::string Url::host_port() const {
  std::string out = hostname();
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  // The slash goes before each segment: no segments give an empty string, and one empty segment
  // gives `/`.
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // The result does not tell an empty query from a missing one; href() does.
  if (!query_ || query_->empty()) return "";
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return "";
  return "#" + *fragment_;
}

namespace {

// Without a non-empty host there is nothing to put a `user@` in front of, and file URLs take no
// credentials.
bool cannot_have_credentials(const Url& url) {
  return !url.host() || url.host()->kind() == HostKind::kEmpty || url.scheme() == "file";
}

// Encodes the delimiters `:` and `@` too, so a user name holding them cannot shift where the host
// begins in href().
std::string encode_userinfo(std::string_view value) {
  std::string out;
  for (char32_t cp : unicode::decode_lossy(value)) {
    detail::append_encoded(out, cp, EncodeSet::kUserinfo);
  }
  return out;
}

}  // namespace

void Url::set_username(std::string_view value) {
  if (cannot_have_credentials(*this)) return;
  username_ = encode_userinfo(value);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials(*this)) return;
  password_ = encode_userinfo(value);
}

void Url::set_pathname(std::string_view value) {
  // An opaque path cannot be replaced, so the call does nothing.
  if (opaque_path_) return;
  // The parser appends segments, so the old ones must go first.
  path_.clear();
  detail::UrlParser::run(value, nullptr, *this, detail::State::kPathStart);
}

void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
    return;
  }
  // Must hold a string before the run, because kQuery appends through the optional. An empty value
  // therefore leaves an empty query, not a missing one.
  query_ = std::string();
  detail::UrlParser::run(*value, nullptr, *this, detail::State::kQuery);
}

void Url::set_fragment(std::optional<std::string_view> value) {
  if (!value) {
    fragment_.reset();
    return;
  }
  // kFragment writes through this optional in the same way, and starting from an empty string
  // discards the old fragment.
  fragment_ = std::string();
  detail::UrlParser::run(*value, nullptr, *this, detail::State::kFragment);
}

}  // namespace ortavi_platform::url
