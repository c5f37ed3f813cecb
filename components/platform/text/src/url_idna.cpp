// Domain to ASCII through ICU's UTS 46 processing.
#include <unicode/uidna.h>

#include <string>
#include <string_view>

#include "ortavi_platform/url.hpp"
#include "url_internal.hpp"

namespace ortavi_platform::url {
namespace {

Failure<Refusal> invalid_domain() { return {Refusal::invalid_domain, "not a domain"}; }

// One converter per option set, opened once; ICU's UTS 46 objects are
// immutable and safe to share between threads.
const UIDNA* converter(bool be_strict) {
  auto open = [](uint32_t options) -> const UIDNA* {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  constexpr uint32_t kBase =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  static const UIDNA* const lenient = open(kBase);
  static const UIDNA* const strict = open(kBase | UIDNA_USE_STD3_RULES);
  return be_strict ? strict : lenient;
}

// Hyphen rules are off (CheckHyphens=false); ICU reports them anyway.
constexpr uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// DNS length rules apply only when strict (VerifyDnsLength).
constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// An ASCII domain passes through lowercased, "xn--" labels unchecked: their
// Punycode is not decoded, so "xn--a" stays "xn--a".
bool needs_uts46(std::string_view domain) {
  for (char ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  }
  return false;
}

}  // namespace

Outcome<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  if (!be_strict && !needs_uts46(domain)) {
    result.assign(domain);
    for (char& ch : result) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  } else {
    const UIDNA* idna = converter(be_strict);
    if (idna == nullptr) return invalid_domain();
    std::string input = unicode::to_utf8_lossy(domain);
    result.resize(input.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t n = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), result.data(),
                                               static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(status)) return invalid_domain();
      uint32_t ignored = kHyphenErrors;
      if (!be_strict) ignored |= kLengthErrors;
      if ((info.errors & ~ignored) != 0) return invalid_domain();
      result.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (result.empty()) return invalid_domain();
  for (char ch : result) {
    if (detail::is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return invalid_domain();
    }
  }
  return result;
}

}  // namespace ortavi_platform::url
