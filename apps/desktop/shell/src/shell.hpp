// The window and its bridge (internal to the shell executable).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "corvana_shell/host.hpp"

namespace corvana_shell {

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  // Monotonic microseconds of the first frame after the page loaded; 0 before.
  std::int64_t painted_us = 0;
};

// Builds the one window "main" at the start page; `dispatcher` receives
// every accepted bridge call.
Window* open_main_window(WebKitWebContext* context, Dispatcher dispatcher, const std::string& start_url);

// Runs `fn` on the main loop (from any thread), in order.
void post_to_main(std::function<void()> fn);

#if defined(CORVANA_SHELL_TESTING)
// Serves the control socket at `path` (0600) on a thread of its own.
bool start_control_socket(const std::string& path, Window* window);
#endif

}  // namespace corvana_shell
