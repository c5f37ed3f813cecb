/*
 * Builds the application's services and runs each named command on a thread of its own. A call
 * goes from dispatch through the command table into a Task, which spawn hands to a detached
 * thread; the handler answers through the task's reply sink. The number of running tasks, kept
 * under tasks_mu_, is what lets the destructor wait for threads it cannot join. The blocking form,
 * call, is dispatch with a promise as the sink.
 */
#include "ortavi_desktop/app.hpp"

#include <sys/stat.h>

#include <future>
#include <system_error>
#include <thread>

#include "task.hpp"

namespace ortavi_desktop {
namespace {

using Handler = void (*)(App::Task&);

struct Entry {
  std::string_view name;
  Handler run;
};

// The one place where a command name is bound to its handler; a name absent here makes dispatch
// return false. Adding or removing a row means changing the 31 in the assertion, in names() and in
// kCommandNames.
constexpr Entry kTable[] = {
    {"app_bootstrap", app_bootstrap},
    {"site_get_status", site_get_status},
    {"site_save_key", site_save_key},
    {"site_refresh_balance", site_refresh_balance},
    {"site_remove_key", site_remove_key},
    {"agents_scan", agents_scan},
    {"agent_probe_version", agent_probe_version},
    {"provider_test", provider_test},
    {"config_read_preview", config_read_preview},
    {"config_read_document", config_read_document},
    {"config_choose_source", config_choose_source},
    {"config_reveal_source", config_reveal_source},
    {"settings_update", settings_update},
    {"diagnostics_export", diagnostics_export},
    {"official_link_open", official_link_open},
    {"profile_test", profile_test},
    {"profile_usage", profile_usage},
    {"profile_documents", profile_documents},
    {"profile_note", profile_note},
    {"profile_switch", profile_switch},
    {"profile_save", profile_save},
    {"profile_migrate_backup", profile_migrate_backup},
    {"profile_read_draft", profile_read_draft},
    {"profiles_get", profiles_get},
    {"app_install_update", app_install_update},
    {"app_check_update", app_check_update},
    {"agent_check_update", agent_check_update},
    {"workbuddy_download_url", workbuddy_download_url},
    {"web_link_open", web_link_open},
    {"agent_launch", agent_launch},
    {"keychain_cancel", keychain_cancel},
};
// Keeps the fixed-size array in names() in step with the table: a longer table would lose names
// there, a shorter one would be read past its end.
static_assert(std::size(kTable) == 31);

constexpr std::array<std::string_view, 31> names() {
  std::array<std::string_view, 31> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTable[i].name;
  return out;
}

// Linear search with the first match winning. The pointer refers to the static table, so it stays
// valid on the task's thread.
const Entry* find(std::string_view name) {
  for (const Entry& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

const std::array<std::string_view, 31> kCommandNames = names();

AppError invalid_request() { return AppError::make("INPUT_INVALID", "请求无效。", false); }

// Descends through arrays and objects and wipes string values in place. Object keys are not
// touched, so a secret must not be used as a key.
void wipe_strings(json::Value& value) {
  if (value.is_string()) {
    ortavi_platform::secret::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// `onProgress` must be the shell's channel value, {"__ortaviChannel": N}
// with N a positive integer; a call without it is refused like a missing
// `request`.
std::optional<std::string> progress_channel_fault(const json::Value& args, std::string_view command) {
  std::string why = "invalid args `onProgress` for command `" + std::string(command) + "`: ";
  auto it = args.find("onProgress");
  if (it == args.end()) return why + "missing required key `onProgress`";
  const json::Value& v = *it;
  // The size test refuses an object with extra keys. Testing contains first also matters for the
  // lookup below, since indexing a const value needs the key to exist.
  bool channel = v.is_object() && v.size() == 1 && v.contains("__ortaviChannel");
  if (channel) {
    const json::Value& id = v["__ortaviChannel"];
    // A positive number may be stored as unsigned or as signed, so both forms are tested. 1
    // passes; 0, -1, 1.5 and "1" do not.
    channel = (id.is_number_unsigned() && id.get<std::uint64_t>() >= 1) ||
              (id.is_number_integer() && id.get<std::int64_t>() >= 1);
  }
  if (!channel) return why + "the value is not a progress channel";
  return std::nullopt;
}

// The pool takes its size from env_, not from the moved-from parameter, so env_ must stay declared
// before pool_ in the class.
App::App(AppEnv env) : env_(std::move(env)), pool_(std::make_unique<WorkerPool>(env_.worker_threads)) {}

// Task threads are detached and hold a reference to this object, so destruction waits until the
// last one has counted itself out. The pool goes after that, because handlers submit work to it
// and wait for the result. Destroying the App from inside a command would wait on that command
// itself and never finish.
App::~App() {
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  pool_.reset();
}

// Creates the directories, opens the metadata and site stores on the same database file, then
// builds the shared states. An error at any of these steps returns early and drops the unfinished
// App, before a command could run on it.
Result<std::unique_ptr<App>> App::start(AppEnv env) {
  std::unique_ptr<App> app(new App(std::move(env)));
  // The parameter has been moved from, so everything below reads the environment from its final
  // place in the App.
  const AppEnv& e = app->env_;

  // The data directory and "profiles" are the user's alone (0700), also
  // when an earlier version made them with wider modes.
  std::error_code ec;
  // The order matters: the data directory is made and restricted before "profiles" is created
  // inside it. The explicit chmod makes the final mode independent of the umask.
  for (const auto& dir : {e.data_dir, e.data_dir / "profiles"}) {
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec) || ::chmod(dir.c_str(), 0700) != 0) {
      return AppError::make("LOCAL_CORE_UNAVAILABLE", "无法创建应用数据目录。", false);
    }
  }
  auto db = e.data_dir / "metadata.sqlite3";
  ORTAVI_ASSIGN(auto metadata, ortavi_infrastructure::metadata::MetadataRepository::open(db));

  ortavi_infrastructure::site::SiteOptions site_options;
  if (e.keychain) {
    site_options.vault = std::make_unique<ortavi_infrastructure::site::SystemVault>(*e.keychain);
  }
  site_options.gateway_options = e.relay_gateway();
  ORTAVI_ASSIGN(auto site, ortavi_infrastructure::site::SiteService::open(db, std::move(site_options)));

  auto snapshot = e.environment.snapshot();

  ortavi_application::profiles::ProfileServiceOptions profile_options{.context = snapshot,
                                                                      .directory = e.data_dir / "profiles",
                                                                      .keychain = e.keychain.get(),
                                                                      .monotonic = e.monotonic.get(),
                                                                      .installation = {},
                                                                      .codex_models = {},
                                                                      .opencode_version = {}};

  // Everything is built; only now are the states published.
  auto states = std::make_unique<States>();
  states->profiles = std::make_shared<Guarded<ortavi_application::profiles::ProfileService>>(
      std::in_place, std::move(profile_options));
  // The clock is passed by address, so it must live as long as the service; the same holds for the
  // configuration service below.
  states->version = std::make_shared<ortavi_infrastructure::versions::VersionService>(
      ortavi_infrastructure::versions::ProbeOptions{e.probe_limit, &e.now()});
  states->probe = std::make_shared<Guarded<std::monostate>>(std::in_place);
  states->site = std::make_shared<Guarded<ortavi_infrastructure::site::SiteService>>(std::in_place, std::move(site));
  // The agents start as placeholders; agents_scan replaces the whole list and config_choose_source
  // a single entry.
  states->backend = std::make_shared<Guarded<Backend>>(
      std::in_place, Backend{ortavi_application::ConfigService(e.environment.snapshot(), &e.now()), std::move(metadata),
                             empty_agents()});
  app->states_ = std::move(states);
  app->opener_ =
      e.opener ? e.opener : std::make_shared<CommandOpener>("xdg-open", snapshot.path_dirs(), e.opener_limit);
  return app;
}

// Runs the body on a detached thread and counts it from before the thread exists until the body
// has ended, so the destructor cannot miss one that is just starting.
void App::spawn(std::function<void()> body) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  // The notification is sent with the mutex held: the destructor cannot leave its wait, and so
  // destroy the condition variable, until this thread has finished with it.
  auto done = [this] {
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  };
  try {
    // An exception leaving a thread function would terminate the process, so it stops here and the
    // count still goes down.
    std::thread([body = std::move(body), done]() mutable {
      try {
        body();
      } catch (...) {
      }
      done();
    }).detach();
  } catch (...) {
    // No thread was created, so the count is taken back; otherwise the destructor would wait
    // forever. The rethrow lets dispatch answer the call.
    done();
    throw;
  }
}

// False means the name is unknown and reply was not used, leaving the answer to the caller. True
// means the command was taken on, and even a refused window or a failed start is reported through
// reply. The argument text can hold a key, so the two early exits wipe it.
bool App::dispatch(std::string_view window, std::string_view command, std::string args_text, ReplySink reply,
                   ProgressSink progress) {
  const Entry* entry = find(command);
  if (!entry) {
    ortavi_platform::secret::wipe(args_text);
    return false;
  }
  if (!env_.windows.contains(std::string(window))) {
    ortavi_platform::secret::wipe(args_text);
    reply(Reply{Reply::Kind::rejected, "the call does not come from a window of the application"});
    return true;
  }
  // Shared because the thread needs the task after this function returns, while the catch below
  // needs it if no thread starts.
  auto task = std::make_shared<Task>(Task{*this, std::string(window), std::string(command), std::move(args_text),
                                          std::move(reply), std::move(progress)});
  Handler run = entry->run;
  try {
    spawn([task, run] {
      // Records whether the handler has answered, so that an exception thrown after a reply does
      // not cause a second one. Capturing it by reference works because the handler has to answer
      // before run returns.
      bool replied = false;
      ReplySink inner = std::move(task->reply);
      task->reply = [&replied, inner](Reply r) {
        replied = true;
        inner(std::move(r));
      };
      try {
        run(*task);
      } catch (...) {
        // A command that ends abnormally still answers its call.
        if (!replied) task->reject("the command ended abnormally");
      }
    });
  } catch (...) {
    // The sink is moved out of the task only on the new thread, so when the start fails it is
    // still here to use.
    task->reject("the command could not be started");
  }
  return true;
}

// Blocks without a time limit until the handler replies; nullopt means an unknown command. A
// promise accepts one value only, so a handler must not reply twice.
std::optional<Reply> App::call(std::string_view window, std::string_view command, std::string args_text,
                               ProgressSink progress) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  bool handled = dispatch(
      window, command, std::move(args_text), [promise](Reply r) { promise->set_value(std::move(r)); },
      std::move(progress));
  if (!handled) return std::nullopt;
  return future.get();
}

// One placeholder per agent in kAgentIds order. That order must agree with ordinal(), which
// config_choose_source uses to index the list.
std::vector<ortavi_domain::AgentSnapshot> empty_agents() {
  std::vector<ortavi_domain::AgentSnapshot> out;
  for (auto id : ortavi_domain::kAgentIds) out.push_back(ortavi_domain::placeholder_snapshot(id));
  return out;
}

}  // namespace ortavi_desktop
