/*
 * Holds the fixed vocabulary of error codes, with the subsystems that raise each one and those in
 * which it is retryable. `raise` looks a code up by binary search and takes the retry flag from
 * the row, so callers name only themselves, the code and a message. `code_name` and `is` serve
 * code that branches on an error, comparing through an enumeration instead of loose strings. The
 * table is constant and checked at compile time, so there is no state to set up or guard.
 */
#include "ortavi_domain/errors.hpp"

#include <algorithm>
#include <cassert>

namespace ortavi_domain {
namespace {

// Gives each subsystem one bit of an 8-bit mask: number 2 becomes 0b100. A subsystem numbered 8 or
// more would lose its bit in the cast.
constexpr std::uint8_t bit(Subsystem s) { return static_cast<std::uint8_t>(1u << static_cast<int>(s)); }
// The masks combine with `|` in the rows below. A third column of 0 means the code is not
// retryable anywhere, and its bits must stay within those of the second column.
constexpr std::uint8_t kAdapters = bit(Subsystem::adapters);
constexpr std::uint8_t kStores = bit(Subsystem::stores);
constexpr std::uint8_t kEnvironment = bit(Subsystem::environment);
constexpr std::uint8_t kServices = bit(Subsystem::services);
constexpr std::uint8_t kCommands = bit(Subsystem::commands);
constexpr std::uint8_t kInterface = bit(Subsystem::user_interface);

// code, raised by, retryable where raised. Kept sorted for the lookup.
constexpr ErrorCode kCodes[] = {
    {"AGENT_LAUNCH_FAILED", kEnvironment, kEnvironment},
    {"AGENT_NOT_INSTALLED", kEnvironment, kEnvironment},
    {"AGENT_UNAVAILABLE", kServices, kServices},
    {"BACKUP_INVALID", kStores, kStores},
    {"BACKUP_KEY_UNAVAILABLE", kStores, kStores},
    {"BACKUP_MIGRATION_REQUIRED", kStores | kServices, kStores | kServices},
    {"BACKUP_MISSING", kServices, kServices},
    {"BRIDGE_UNAVAILABLE", kInterface, 0},
    {"CODEX_CATALOG_CHANGED", kStores, kStores},
    {"CODEX_CATALOG_INVALID", kAdapters, kAdapters},
    {"CODEX_CATALOG_UNAVAILABLE", kEnvironment | kServices, kEnvironment | kServices},
    {"CODEX_MODEL_UNKNOWN", kAdapters, kAdapters},
    {"CODEX_SESSION_SWITCH", kEnvironment, kEnvironment},
    {"CONFIG_PARSE_ERROR", kAdapters, 0},
    {"CONFIG_WRITE_UNSUPPORTED", kAdapters, 0},
    {"CONTENT_HASH_MISMATCH", kServices, kServices},
    {"CONTRACT_INVALID", kInterface, 0},
    {"CREDENTIAL_GENERATION_CONFLICT", kStores, kStores},
    {"DESKTOP_REQUIRED", kInterface, 0},
    {"DIAGNOSTICS_WRITE_FAILED", kCommands, kCommands},
    {"DOWNLOAD_LINK_FAILED", kEnvironment | kCommands, kEnvironment | kCommands},
    {"ENCODING_UNSUPPORTED", kStores, 0},
    {"FILE_CHANGED_DURING_READ", kStores | kServices, kStores | kServices},
    {"FILE_NOT_FOUND", kStores, kStores},
    {"FILE_READ_ERROR", kStores | kServices, kStores | kServices},
    {"FILE_TOO_LARGE", kStores | kServices, kServices},
    {"FORMAT_UNSUPPORTED", kServices, 0},
    {"HARNESS_CONFIG_BUSY", kStores, kStores},
    {"HARNESS_CONFIG_UNSUPPORTED", kAdapters, 0},
    {"HOME_UNAVAILABLE", kServices, kServices},
    {"INPUT_INVALID", kAdapters | kStores | kServices | kCommands, kServices},
    {"INTERNAL_ERROR", kAdapters, 0},
    {"KEY_INVALID", kStores, 0},
    {"KEY_MISSING", kStores | kServices, kServices},
    {"KEY_PERMISSION_DENIED", kStores, 0},
    {"LOCAL_CORE_UNAVAILABLE", kCommands, kCommands},
    {"METADATA_UNAVAILABLE", kStores, kStores},
    {"NETWORK_READ_FAILED", kStores, kStores},
    {"NETWORK_TIMEOUT", kStores, kStores},
    {"NETWORK_UNAVAILABLE", kStores, kStores},
    {"OPEN_BROWSER_FAILED", kCommands, kCommands},
    {"OPEN_DIRECTORY_FAILED", kCommands, kCommands},
    {"PARTIAL_WRITE", kServices, kServices},
    {"PERMISSION_DENIED", kStores, 0},
    {"PROBE_AUTH", kEnvironment, kEnvironment},
    {"PROBE_BODY", kEnvironment, kEnvironment},
    {"PROBE_BODY_LIMIT", kEnvironment, kEnvironment},
    {"PROBE_BUSY", kCommands, kCommands},
    {"PROBE_CLIENT", kEnvironment, kEnvironment},
    {"PROBE_HTTP", kEnvironment, kEnvironment},
    {"PROBE_INVALID_RESPONSE", kEnvironment, kEnvironment},
    {"PROBE_KEY", kEnvironment, kEnvironment},
    {"PROBE_MODEL", kEnvironment, kEnvironment},
    {"PROBE_NETWORK", kEnvironment, kEnvironment},
    {"PROBE_NOT_FOUND", kEnvironment, kEnvironment},
    {"PROBE_RATE_LIMIT", kEnvironment, kEnvironment},
    {"PROBE_REDIRECT", kEnvironment, kEnvironment},
    {"PROBE_TIMEOUT", kEnvironment, kEnvironment},
    {"PROBE_URL", kEnvironment, kEnvironment},
    {"PROBE_URL_PROTOCOL", kEnvironment, kEnvironment},
    {"PROFILE_BUSY", kStores, kStores},
    {"PROFILE_CONFLICT", kAdapters | kServices, kAdapters | kServices},
    {"PROFILE_STORE", kStores, kStores},
    {"PROFILE_TARGET_CHANGED", kServices, kServices},
    {"RECOVERY_CONFLICT", kServices, kServices},
    {"REVISION_CONFLICT", kStores, kStores},
    {"SITE_RATE_LIMITED", kStores, kStores},
    {"SITE_REDIRECT_BLOCKED", kStores, 0},
    {"SITE_REQUEST_REJECTED", kStores, 0},
    {"SITE_RESPONSE_INVALID", kStores, 0},
    {"SITE_RESPONSE_TOO_LARGE", kStores, 0},
    {"SITE_UNAVAILABLE", kStores, kStores},
    {"SOURCE_NOT_FILE", kStores, 0},
    {"SOURCE_NOT_FOUND", kServices, 0},
    {"TOKEN_USAGE_INVALID", kStores, 0},
    {"TOKEN_USAGE_UNAVAILABLE", kStores, 0},
    {"UPDATE_BUSY", kCommands, kCommands},
    {"UPDATE_CHECK_FAILED", kEnvironment, kEnvironment},
    {"UPDATE_FAILED", kCommands, kCommands},
    {"UPDATE_NATIVE_REQUIRED", kEnvironment, 0},
    {"VAULT_CLEANUP_PENDING", kStores, kStores},
    {"VAULT_KEY_MISSING", kStores, 0},
    {"VAULT_UNAVAILABLE", kStores, kStores},
    {"VERSION_BUSY", kEnvironment, kEnvironment},
    {"VERSION_EXIT_FAILED", kEnvironment, kEnvironment},
    {"VERSION_FAILED", kEnvironment, kEnvironment},
    {"VERSION_FORMAT", kEnvironment, kEnvironment},
    {"VERSION_IO", kEnvironment, kEnvironment},
    {"VERSION_OUTPUT_LIMIT", kEnvironment, kEnvironment},
    {"VERSION_START_FAILED", kEnvironment, kEnvironment},
    {"VERSION_TIMEOUT", kEnvironment, kEnvironment},
    {"WORKBUDDY_CONFIG_BUSY", kStores, kStores},
    {"WORKBUDDY_CONFIG_INVALID", kAdapters, 0},
    {"WRITE_FAILED", kStores | kServices, kStores | kServices},
    {"WRITE_PATH", kStores, kStores},
    {"WRITE_SYNC_FAILED", kStores, kStores},
    {"WRITE_VERIFY_FAILED", kServices, kServices},
};

// Compares each code with the one before it. The strict `<` rejects a repeated code as well as a
// misplaced one.
constexpr bool sorted() {
  for (std::size_t i = 1; i < std::size(kCodes); ++i) {
    if (!(kCodes[i - 1].code < kCodes[i].code)) return false;
  }
  return true;
}
// A binary search over an unsorted table would miss some codes without any sign, so a misplaced
// row stops the build instead.
static_assert(sorted());
// Adding or removing a row means changing this number too, along with the counts the tests expect.
static_assert(std::size(kCodes) == 97);

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const ErrorCode> error_codes() { return kCodes; }

// Returns a pointer into the table, which the caller must not free, or null for an unknown code.
// The match is exact, including case.
const ErrorCode* find_error_code(std::string_view code) {
  // Finds the first row whose code is not less than `code`, which is the wanted row only if it is
  // equal.
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const ErrorCode& e, std::string_view c) { return e.code < c; });
  // The end test comes first because a code sorting after the last row leaves nothing to
  // dereference.
  if (it == std::end(kCodes) || it->code != code) return nullptr;
  return &*it;
}

// The same code can get a different flag from each subsystem: FILE_TOO_LARGE is retryable from
// services but not from stores.
AppError raise(Subsystem s, std::string_view code, std::string message) {
  const ErrorCode* e = find_error_code(code);
  // Empty in two cases: the code is not in the table, or it is there but this subsystem does not
  // raise it.
  std::optional<bool> flag = e != nullptr ? e->retryable(s) : std::nullopt;
  // Stops a build with assertions on either case. With NDEBUG defined the check disappears and the
  // next line takes over.
  assert(flag.has_value() && "code not raised by this subsystem");
  // Falls back to not retryable, and the error still carries the code and message it was given.
  return AppError::make(std::string(code), std::move(message), flag.value_or(false));
}

// Covers only the codes that callers decide on, not the whole table. Each name here must also be a
// row of the table, which the tests check because the compiler does not.
std::string_view code_name(Code c) {
  switch (c) {
    case Code::config_parse_error:
      return "CONFIG_PARSE_ERROR";
    case Code::file_not_found:
      return "FILE_NOT_FOUND";
    case Code::harness_config_unsupported:
      return "HARNESS_CONFIG_UNSUPPORTED";
    case Code::input_invalid:
      return "INPUT_INVALID";
    case Code::key_invalid:
      return "KEY_INVALID";
    case Code::local_core_unavailable:
      return "LOCAL_CORE_UNAVAILABLE";
    case Code::profile_conflict:
      return "PROFILE_CONFLICT";
    case Code::recovery_conflict:
      return "RECOVERY_CONFLICT";
    case Code::vault_key_missing:
      return "VAULT_KEY_MISSING";
    case Code::vault_unavailable:
      return "VAULT_UNAVAILABLE";
    case Code::workbuddy_config_invalid:
      return "WORKBUDDY_CONFIG_INVALID";
    case Code::write_sync_failed:
      return "WRITE_SYNC_FAILED";
  }
  // Reached by a value with no case above; the empty name tells `is` that nothing can match.
  return {};
}

// Compares the code alone, so message and retry flag play no part.
bool is(const AppError& e, Code c) {
  const std::string_view name = code_name(c);
  // Without the emptiness test, a value that has no name would match an error whose code is empty.
  return !name.empty() && e.code == name;
}

}  // namespace ortavi_domain
