// What a user of the real window can see and reach, as page code for the
// control socket's "eval", and input as the user gives it (pointer and keys
// through GTK, not script).
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "shell_process.hpp"

namespace shell_testing {

// The page code of ui/tests/browser/layout-problems.js (what it checks is
// said there): `layoutProblems(rootSelector)` and `centreOf(selector)`.
inline const std::string& layout_script() {
  static const std::string text = [] {
    std::ifstream in(LAYOUT_SCRIPT);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) + "\n";
  }();
  return text;
}

// The page's zoom: WebKitGTK zooms the page by the desktop's text scale,
// which the layout suite sets for the window from ORTAVI_LAYOUT_TEXT_SCALE.
inline double page_zoom() {
  const char* v = std::getenv("ORTAVI_LAYOUT_TEXT_SCALE");
  const double z = v != nullptr ? std::atof(v) : 0.0;
  return z > 0.0 ? z : 1.0;
}

// A click at the centre of `selector` as the user's pointer gives it, after
// checking that the element is shown there; empty, or why it could not be.
inline std::string click_on(const ShellProcess& shell, const std::string& selector) {
  auto r = shell.eval(layout_script() + "return centreOf(" + json::Value(selector).dump() + ");");
  if (!r.value("ok", false)) return json::write(r);
  const json::Value at = r.value("value", json::Value());
  if (!at.is_object() || at.contains("why")) return at.is_object() ? at.value("why", "") : json::write(r);
  // The page measures in its own pixels; the pointer in the window's.
  auto c = shell.request(
      {{"op", "click"}, {"x", at.value("x", 0.0) * page_zoom()}, {"y", at.value("y", 0.0) * page_zoom()}});
  return c.value("ok", false) ? "" : json::write(c);
}

// Key presses for `text` into whatever has the keyboard focus.
inline bool type_text(const ShellProcess& shell, const std::string& text) {
  return shell.request({{"op", "type"}, {"text", text}}).value("ok", false);
}

}  // namespace shell_testing
