/*
 * Words the refusal of a command's `request` argument, naming the command and the fault, under the
 * code INPUT_INVALID.
 */
#include "ortavi_desktop/envelopes.hpp"

namespace ortavi_desktop::detail {

AppError invalid_argument(std::string_view command, std::string_view fault) {
  std::string text = "invalid args `request` for command `";
  text += command;
  text += "`: ";
  text += fault;
  return AppError::make("INPUT_INVALID", std::move(text), false);
}

}  // namespace ortavi_desktop::detail
