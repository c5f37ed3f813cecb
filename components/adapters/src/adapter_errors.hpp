// Errors raised by the adapters, with the vocabulary's retryable flag.
#pragma once

#include <string>
#include <string_view>

#include "ortavi_domain/errors.hpp"

namespace ortavi_adapters::detail {

inline ortavi_platform::AppError fail(std::string_view code, std::string message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::adapters, code, std::move(message));
}

}  // namespace ortavi_adapters::detail
