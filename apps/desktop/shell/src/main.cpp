// Corvana's executable: hands over to a newer installed version, else
// builds the context and runs the one window.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "corvana_shell/app_scheme.hpp"
#include "corvana_shell/assets.hpp"
#include "corvana_shell/identity.hpp"
#include "ortavi_desktop/app.hpp"
#include "ortavi_desktop/installed_start.hpp"
#include "ortavi_desktop/self_updater.hpp"
#include "ortavi_desktop/update_url.hpp"
#include "ortavi_platform/core_dumps.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/process.hpp"
#include "ortavi_platform/semver.hpp"
#include "shell.hpp"
#include "shell_dispatch.hpp"

namespace {

namespace self_updater = ortavi_desktop::self_updater;

// What start-up builds while the window opens.
struct AppContext {
  std::string failure;  // empty: built
  std::unique_ptr<ortavi_desktop::App> app;
};

// The thread that builds the context runs beside the window's start; the
// main thread joins it at the page's first command, or when it ends, which
// comes first. A failed build ends the process there, with status 101.
struct ContextThread {
  pthread_t thread{};
  bool joined = false;
  AppContext context;

  // Main thread only.
  ortavi_desktop::App& join() {
    if (!joined) {
      pthread_join(thread, nullptr);
      joined = true;
    }
    if (!context.failure.empty()) {
      std::fprintf(stderr, "Corvana could not start: %s\n", context.failure.c_str());
      std::fflush(nullptr);
      _exit(101);
    }
    return *context.app;
  }
};

#if defined(CORVANA_SHELL_TESTING)
bool testing_control() {
  const char* control = std::getenv("ORTAVI_SHELL_CONTROL");
  return control != nullptr && control[0] != '\0';
}
#endif

// The command layer over the real system: the per-user data directory, the
// Secret Service, the system clock, GTK dialogs, xdg-open and the updater.
ortavi_desktop::AppEnv real_env(const self_updater::Settings& updates) {
  ortavi_desktop::AppEnv env;
  env.data_dir = self_updater::app_data_dir();
  env.temp_dir = ortavi_platform::process::temp_directory();
  env.keychain = ortavi_platform::keychain::secret_service();
  env.dialogs = std::make_shared<corvana_shell::NativeDialogs>();
#if defined(CORVANA_SHELL_TESTING)
  if (testing_control()) env.opener = std::make_shared<corvana_shell::testing_hooks::RecordingOpener>();
#endif
  auto updater = std::make_shared<self_updater::SystemUpdater>(updates);
  env.restart = [launcher = updater->launcher()] { self_updater::restart(launcher); };
  env.updater = std::move(updater);
  env.update_host = updates.update_host;
  env.update_port = updates.update_port;
  return env;
}

std::string start_url() {
#if defined(CORVANA_SHELL_DEV_URL)
  return CORVANA_SHELL_DEV_URL;
#else
  return std::string(corvana_shell::kStartUrl);
#endif
}

void build(AppContext* ctx) {
  self_updater::Settings updates = self_updater::built_in();
#if defined(CORVANA_SHELL_TESTING)
  // Test builds take the signing key and the port of a loopback update server.
  if (const char* key = std::getenv("ORTAVI_SHELL_UPDATE_PUBKEY")) updates.pubkey = key;
  if (const char* port = std::getenv("ORTAVI_SHELL_UPDATE_PORT")) {
    unsigned long n = std::strtoul(port, nullptr, 10);
    if (n > 0 && n <= 65535) {
      updates.update_port = static_cast<std::uint16_t>(n);
      updates.endpoints = {self_updater::plain_http_manifest(updates.update_host, updates.update_port)};
    }
  }
#endif
  bool has_page = false;
  for (const auto& a : corvana_shell::assets()) has_page |= a.path == "/index.html";
  if (!has_page || !ortavi_platform::semver::parse(updates.running_version)) {
    ctx->failure = "creating the generated application context failed";
    return;
  }
  auto app = ortavi_desktop::App::start(real_env(updates));
  if (!app.ok()) {
    ctx->failure = app.error().display();
    return;
  }
  ctx->app = std::move(app).value();
}

void* build_context(void* out) {
  auto* t = static_cast<ContextThread*>(out);
  build(&t->context);
  // Not g_main_context_invoke: before the loop runs, that would call it here.
  g_idle_add(
      [](gpointer p) -> gboolean {
        static_cast<ContextThread*>(p)->join();
        return G_SOURCE_REMOVE;
      },
      t);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Keys pass through this process: a crash leaves no core file.
  (void)ortavi_platform::disable_core_dumps();
  // The newest installed version runs in our place when there is one that
  // starts; else this built one runs.
  {
    self_updater::StartOptions start;
    start.install_root = self_updater::default_install_root();
    start.built_version = self_updater::built_in().running_version;
    if (auto status = self_updater::run_installed(start, argv)) self_updater::exit_as(*status);
  }
  // Before the display opens: GDK takes WM_CLASS from these, and a desktop
  // shell matches it against the menu entry's StartupWMClass.
  g_set_prgname(corvana_shell::kApplicationId);
  gdk_set_program_class(corvana_shell::kApplicationId);
  g_set_application_name("Corvana");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Corvana could not start: no display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    return 101;
  }
  // gtk_init gives the class the program name capitalised: set it again.
  gdk_set_program_class(corvana_shell::kApplicationId);
  // The core starts while WebKit starts its processes and the page loads.
  // Started after gtk_init, which edits the environment the core reads.
  static ContextThread start;  // lives until _exit
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    if (pthread_create(&start.thread, &attr, build_context, &start) != 0) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      std::abort();
    }
    pthread_attr_destroy(&attr);
  }
  // Nothing of a session is kept: cookies, storage and caches live in memory.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  corvana_shell::Window* window = corvana_shell::open_main_window(
      web, corvana_shell::make_dispatcher([]() -> ortavi_desktop::App& { return start.join(); }), start_url());

#if defined(CORVANA_SHELL_TESTING)
  if (testing_control()) {
    if (!corvana_shell::start_control_socket(std::getenv("ORTAVI_SHELL_CONTROL"), window)) {
      std::fprintf(stderr, "Corvana could not start: the control socket could not be opened\n");
      // Not return: the core's thread may still be building what exit would destroy.
      std::fflush(nullptr);
      _exit(101);
    }
  }
#else
  (void)window;
#endif
  gtk_main();
  // Running commands are neither awaited nor cancelled: an interrupted
  // switch is finished by the next operation on that agent.
  std::fflush(nullptr);
  _exit(0);
}
