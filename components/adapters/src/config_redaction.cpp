// The redaction rule and the collection of secrets from a document.
#include <array>
#include <string>
#include <string_view>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_adapters {
namespace {

namespace unicode = ortavi_platform::unicode;
namespace url = ortavi_platform::url;

// Counted in bytes: 240 are still shown, 241 are not.
constexpr std::size_t kMaxShown = 240;
// A run of 39 letters and digits passes, one of 40 is taken for a key.
constexpr std::size_t kMaxAlnumRun = 39;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool tail_char(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool has_control(std::string_view text) {
  for (char32_t ch : unicode::decode_lossy(text)) {
    if (unicode::is_control(ch)) return true;
  }
  return false;
}

bool long_alnum_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    // Any other byte restarts the count, including a dash or a byte of a non-ASCII character, so
    // two runs of 39 joined by a dash pass this test.
    run = ascii_alnum(c) ? run + 1 : 0;
    if (run > kMaxAlnumRun) return true;
  }
  return false;
}

// Phrases that only appear around credentials.
constexpr std::array<std::string_view, 9> kMarkers = {
    "test_only", "bearer ", "-----begin", "authorization:", "apikey=", "api_key=", "token=", "password=", "secret=",
};

// `min_tail` is how many key characters must follow the prefix, so that a bare "sk-" in prose is
// not taken for a key.
struct VendorPrefix {
  std::string_view prefix;
  std::size_t min_tail;
};
// Well-known key shapes, lower case (the text is lower-cased first).
constexpr std::array<VendorPrefix, 6> kVendorPrefixes = {{
    {"sk-", 8},           // OpenAI, Anthropic and compatible relays
    {"hf_", 8},           // Hugging Face
    {"ghp_", 12},         // GitHub personal token
    {"gho_", 12},         // GitHub OAuth token
    {"akia", 12},         // AWS access key id
    {"github_pat_", 12},  // GitHub fine-grained token
}};

bool has_vendor_key(std::string_view lower) {
  for (const auto& [prefix, min_tail] : kVendorPrefixes) {
    // The search goes on one byte after each hit, so a rejected hit cannot hide a real key later
    // in the text.
    for (std::size_t at = lower.find(prefix); at != std::string_view::npos; at = lower.find(prefix, at + 1)) {
      if (at > 0) {
        char before = lower[at - 1];
        // A prefix inside a word does not count: "task-management" contains "sk-", but the letter
        // before it rules it out.
        if (ascii_alnum(before) || before == '_') continue;
      }
      std::size_t tail = 0;
      for (std::size_t i = at + prefix.size(); i < lower.size() && tail_char(lower[i]); ++i) ++tail;
      // "sk-abcdefgh" has a tail of 8 and counts as a key, "sk-abc" has 3 and does not.
      if (tail >= min_tail) return true;
    }
  }
  return false;
}

// Every test must pass for the text to be shown.
bool shown_safely(std::string_view text, const Secrets& secrets) {
  if (text.size() > kMaxShown) return false;
  if (has_control(text)) return false;
  if (long_alnum_run(text)) return false;
  // Decoding first reveals a marker written with escapes, such as "%74oken=" for "token=".
  // Lower-casing must follow, because the markers and prefixes are stored in lower case.
  const std::string decoded = url::percent_decode_lossy(text);
  const std::string lower = unicode::ascii_lower(decoded);
  for (std::string_view marker : kMarkers) {
    if (contains(lower, marker)) return false;
  }
  if (has_vendor_key(lower)) return false;
  // A URL with user info, a query or a fragment is refused as a whole. display_url strips these
  // parts before it asks.
  if (contains(text, "://") && text.find_first_of("#?@") != std::string_view::npos) {
    return false;
  }
  for (const std::string& secret : secrets) {
    // An empty string is found in every text and would hide everything.
    if (secret.empty()) continue;
    if (contains(text, secret) || contains(decoded, secret)) return false;
  }
  return true;
}

// Query names whose values are signatures or keys although secret_key does
// not say so.
bool signing_name(std::string_view name) {
  const std::string lower = unicode::to_lower(name);
  return lower == "signature" || lower == "sig" || lower == "key" || lower == "auth";
}

}  // namespace

// Punctuation and case are dropped before matching, so "api_key", "API-Key" and "apiKey" all
// become "apikey". Words match anywhere in the name, so "max_tokens" counts as well.
bool secret_key(std::string_view name) {
  const std::string lower = unicode::to_lower(name);
  std::string kept;
  for (char32_t ch : unicode::decode_lossy(lower)) {
    if (unicode::is_alphanumeric(ch)) unicode::append_utf8(kept, ch);
  }
  static constexpr std::array<std::string_view, 7> kWords = {
      "apikey", "token", "password", "secret", "authorization", "credential", "bearer",
  };
  for (std::string_view word : kWords) {
    if (contains(kept, word)) return true;
  }
  return false;
}

// Keeps the decoded form beside the original, so "a%2Fb" is also recognised when it appears as
// "a/b". Empty text is not stored.
void push_secret(std::string_view text, Secrets& secrets) {
  if (text.empty()) return;
  secrets.emplace_back(text);
  std::string decoded = url::percent_decode_lossy(text);
  if (decoded != text && !decoded.empty()) secrets.push_back(std::move(decoded));
}

// `under_secret` is inherited: in {"credentials": {"x": "abc"}} the name "x" says nothing, but
// "abc" is collected because of its parent.
void collect_secrets(const json::Value& value, bool under_secret, Secrets& secrets) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (under_secret) push_secret(text, secrets);
    // Strings under harmless names are examined too, since a URL can carry a password, fragment or
    // signed query. From "?sig=abc&page=2" only "abc" is kept.
    auto parsed = url::Url::parse(text);
    if (!parsed.ok()) return;
    const url::Url& u = *parsed;
    push_secret(u.username(), secrets);
    push_secret(u.password(), secrets);
    if (u.fragment()) push_secret(*u.fragment(), secrets);
    for (const auto& [name, pair_value] : u.query_pairs()) {
      if (secret_key(name) || signing_name(name)) push_secret(pair_value, secrets);
    }
    return;
  }
  if (value.is_array()) {
    for (const auto& item : value) collect_secrets(item, under_secret, secrets);
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      collect_secrets(it.value(), under_secret || secret_key(it.key()), secrets);
    }
  }
}

// Hides the whole text rather than the matching part, so nothing around a secret is left to read.
std::string safe_text(std::string_view text, const Secrets& secrets) {
  if (shown_safely(text, secrets)) return std::string(text);
  return std::string(kRedacted);
}

std::string display_url(std::string_view text, const Secrets& secrets) {
  // References are recognised before parsing, so they get their own label instead of being
  // reported as invalid URLs.
  if (text.size() >= 5 && text.substr(0, 5) == "{env:") return "[环境引用，未展开]";
  if (text.size() >= 6 && text.substr(0, 6) == "{file:") return "[文件引用，未读取]";
  auto parsed = url::Url::parse(text);
  if (!parsed.ok()) return "[无效或未展开的 URL]";
  url::Url u = std::move(parsed).value();
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_host()) {
    return "[不支持展示的 URL]";
  }
  // These parts must go before the final safe_text, which refuses any URL containing '#', '?' or
  // '@'.
  u.set_username("");
  u.set_password("");
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  const std::string path = u.pathname();
  // A path with any percent escape is hidden without further tests. Only the path is replaced, so
  // the host can still be shown if the final check accepts the whole URL.
  if (contains(path, "%") || safe_text(path, secrets) == kRedacted) {
    u.set_pathname("/[REDACTED]");
  }
  return safe_text(u.href(), secrets);
}

}  // namespace ortavi_adapters
