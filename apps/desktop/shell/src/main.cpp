// Corvana's executable: builds the context, then runs the one window.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "corvana_shell/app_scheme.hpp"
#include "corvana_shell/assets.hpp"
#include "ortavi_desktop/self_updater.hpp"
#include "ortavi_platform/semver.hpp"
#include "shell.hpp"
#include "shell_dispatch.hpp"

namespace {

// What start-up builds before the window exists.
struct AppContext {
  bool ok = false;
  std::string start_url;
  ortavi_desktop::self_updater::Settings updater;
};

void* build_context(void* out) {
  auto* ctx = static_cast<AppContext*>(out);
  ctx->updater = ortavi_desktop::self_updater::built_in();
  bool has_page = false;
  for (const auto& a : corvana_shell::assets()) has_page |= a.path == "/index.html";
  ctx->start_url = std::string(corvana_shell::kStartUrl);
#if defined(CORVANA_SHELL_DEV_URL)
  ctx->start_url = CORVANA_SHELL_DEV_URL;
#endif
  ctx->ok = has_page && ortavi_platform::semver::parse(ctx->updater.running_version).has_value();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  AppContext context;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context, &context) != 0) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
  }
  if (!context.ok) {
    std::fprintf(stderr, "Corvana: creating the generated application context failed\n");
    return 101;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Corvana could not start: no display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 101;
  }
  // Nothing of a session is kept: cookies, storage and caches live in memory.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  corvana_shell::Window* window =
      corvana_shell::open_main_window(web, corvana_shell::make_dispatcher(context.updater), context.start_url);

#if defined(CORVANA_SHELL_TESTING)
  if (const char* control = std::getenv("ORTAVI_SHELL_CONTROL"); control != nullptr && control[0] != '\0') {
    if (!corvana_shell::start_control_socket(control, window)) {
      std::fprintf(stderr, "Corvana could not start: the control socket could not be opened\n");
      return 101;
    }
  }
#else
  (void)window;
#endif
  gtk_main();
  return 0;
}
