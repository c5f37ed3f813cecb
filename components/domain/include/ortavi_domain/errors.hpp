// The one error record and the system's vocabulary of error codes.
//
// Each code is raised by one or more subsystems, and its retryable flag is
// fixed per raising subsystem. Build errors with `raise` so the flag always
// comes from the vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ortavi_platform/result.hpp"

namespace ortavi_domain {

using AppError = ortavi_platform::AppError;

// The subsystems that raise errors, numbered as the system numbers them.
enum class Subsystem : std::uint8_t {
  adapters = 2,
  stores = 3,
  environment = 4,
  services = 5,
  commands = 6,
  user_interface = 7,  // made only by the user interface, never by the core
};

// One row of the vocabulary. Masks hold bit (1 << subsystem number).
struct ErrorCode {
  std::string_view code;
  std::uint8_t raised_by;
  std::uint8_t retryable_in;

  bool raised_in(Subsystem s) const { return (raised_by >> static_cast<int>(s)) & 1u; }
  // The flag where `s` raises the code; nullopt where it does not.
  std::optional<bool> retryable(Subsystem s) const {
    if (!raised_in(s)) return std::nullopt;
    return ((retryable_in >> static_cast<int>(s)) & 1u) != 0;
  }
  // Raised by the core (not only by the user interface).
  bool core() const { return (raised_by & ~(1u << static_cast<int>(Subsystem::user_interface))) != 0; }
};

// Every code, sorted by code.
std::span<const ErrorCode> error_codes();
const ErrorCode* find_error_code(std::string_view code);

// An error of `code` as subsystem `s` raises it, with the vocabulary's flag.
// A pair the vocabulary does not hold is a programming fault: it asserts in
// debug builds and yields a non-retryable error otherwise.
AppError raise(Subsystem s, std::string_view code, std::string message);

// The codes a caller decides on, as values the compiler checks: a branch
// asks `is(e, Code::profile_conflict)`, never compares a code's spelling. A
// code joins when a caller comes to decide on it.
enum class Code : std::uint8_t {
  config_parse_error,
  file_not_found,
  harness_config_unsupported,
  input_invalid,
  key_invalid,
  local_core_unavailable,
  profile_conflict,
  recovery_conflict,
  vault_key_missing,
  vault_unavailable,
  workbuddy_config_invalid,
  write_sync_failed,
};

// The vocabulary's spelling of `c` ("PROFILE_CONFLICT"); empty for a value
// that names no Code.
std::string_view code_name(Code c);

// Whether `e` carries the code `c`.
bool is(const AppError& e, Code c);

}  // namespace ortavi_domain
