// The host parser: IPv6 in brackets, opaque hosts of non-special schemes,
// and domains, which become IPv4 addresses when they end in a number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/url.hpp"
#include "url_internal.hpp"

namespace ortavi_platform::url {
namespace detail {

// Note that '%' is not refused here, which lets opaque hosts keep their escapes; the domain check
// below adds it.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are checked after percent-decoding, so a '%' still present is refused: "a%2541" decodes
// to "a%41" and fails.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

namespace {

// Values past 2^32 are all refused alike, so larger numbers saturate.
constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;

// Reads C-style prefixes: "0x10" is 16, "010" is 8, and "08" is no number because 8 is not an
// octal digit. A bare "0x" has no digits left and counts as 0, while an empty part is refused.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    }
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping at each digit keeps the product far below 64 bits however long the input is. A
    // clamped value stays clamped, and it exceeds the largest limit in parse_ipv4, 2^32.
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

// The result has at least one part, even for empty input, so callers may use back() unchecked.
// "a." gives "a" and an empty part. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// One trailing dot is ignored. An all-digit last part counts even when it doesn't parse: "1.09"
// goes on to parse_ipv4 and is refused there, rather than being accepted as a domain name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && is_ascii_digit(ch);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Outcome<Host> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid_url();
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid_url();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid_url();
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // limit is 2^24 and the address becomes 127 << 24 plus 1, or 127.0.0.1. Four numbers leave a
  // limit of 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid_url();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return Host::from_ipv4(static_cast<std::uint32_t>(address));
}

Outcome<Host> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reading past the end gives the kEof value, so the lookahead below needs no bounds checks.
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0xFFFFFFFF; };
  constexpr char32_t kEof = 0xFFFFFFFF;

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid_url();
    p += 2;
    // The skipped piece stays zero, and compress records the index of the first piece after the
    // "::".
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Keeps the writes to address[piece] in bounds: once eight pieces are filled, any further
    // input is refused.
    if (piece == 8) return invalid_url();
    if (at(p) == ':') {
      if (compress) return invalid_url();
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid_url();
      // The digits were read as hex but belong to a dotted IPv4 tail, so step back and read them
      // again as decimal. The tail fills two pieces, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return invalid_url();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid_url();
          }
        }
        if (!is_ascii_digit(at(p))) return invalid_url();
        while (is_ascii_digit(at(p))) {
          const std::uint32_t number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid_url();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid_url();
          ++p;
        }
        // Two numbers share one piece, which must start at zero: for 192.168 it holds 0xC0, then
        // 0xC0A8. Piece therefore advances after the second and fourth numbers only.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid_url();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" the next character is another ':', which
      // the top of the loop takes as the compression.
      if (at(p) == kEof) return invalid_url();
    } else if (at(p) != kEof) {
      return invalid_url();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros between. For
    // "1::2", compress is 2 and piece is 3, so one swap exchanges address[2] with address[7].
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid_url();
  }
  return Host::from_ipv6(address);
}

// kC0Control escapes control characters and non-ASCII but leaves '%' alone, so existing escapes
// are kept rather than decoded.
Outcome<Host> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return invalid_url();
    append_encoded(out, c, EncodeSet::kC0Control);
  }
  if (out.empty()) return Host::empty();
  return Host::opaque(std::move(out));
}

}  // namespace

Outcome<Host> parse_host_code_points(std::u32string_view input, bool is_opaque) {
  // Brackets are tested before is_opaque, so IPv6 hosts parse alike for both kinds of scheme.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return invalid_url();
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return invalid_url();
  const std::string domain = percent_decode_lossy(unicode::encode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii.ok()) return invalid_url();
  // The number test runs on the decoded ASCII form, so escapes can't hide an address: "0x7%66.1"
  // becomes "0x7f.1" and then 127.0.0.1.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host::domain(std::move(ascii).value());
}

}  // namespace detail

Outcome<Host> parse_host(std::string_view input, bool is_opaque) {
  return detail::parse_host_code_points(unicode::decode_lossy(input), is_opaque);
}

Host Host::domain(std::string ascii) {
  Host h;
  h.kind_ = HostKind::kDomain;
  h.text_ = std::move(ascii);
  return h;
}

Host Host::opaque(std::string text) {
  Host h;
  h.kind_ = HostKind::kOpaque;
  h.text_ = std::move(text);
  return h;
}

Host Host::empty() { return Host(); }

Host Host::from_ipv4(std::uint32_t address) {
  Host h;
  h.kind_ = HostKind::kIpv4;
  h.ipv4_ = address;
  return h;
}

Host Host::from_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  Host h;
  h.kind_ = HostKind::kIpv6;
  h.ipv6_ = pieces;
  return h;
}

std::string Host::serialize() const {
  switch (kind_) {
    case HostKind::kDomain:
    case HostKind::kOpaque:
    case HostKind::kEmpty:
      return text_;
    case HostKind::kIpv4:
      return std::to_string(ipv4_ >> 24) + "." + std::to_string((ipv4_ >> 16) & 0xFF) + "." +
             std::to_string((ipv4_ >> 8) & 0xFF) + "." + std::to_string(ipv4_ & 0xFF);
    case HostKind::kIpv6:
      break;
  }
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the earlier of two equal runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (ipv6_[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ipv6_[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && ipv6_[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its ':', so one more completes the "::"; a
      // run at index 0 has nothing before it and writes both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = ipv6_[i];
    // The body runs at least once, so a zero piece prints as "0"; other pieces get no leading
    // zeros.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace ortavi_platform::url
