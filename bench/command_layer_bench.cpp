// The application's start-up path on a fixture home with all six agents:
// app_bootstrap, then agents_scan beside profiles_get (as the user interface
// calls them), against the version probes alone; and the headless driver's
// cold start to its first answer.
//
//   build/release/bench/command_layer_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ortavi_desktop/app.hpp"
#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

// Measures how soon start-up commands answer when the agents are small scripts and bundles in a
// throwaway home. Home lays those files out once per benchmark, and env_for turns it into an
// AppEnv that points discovery at them instead of at the real machine. One benchmark calls an App
// in process, one runs version probes with no App, and one spawns the driver and reads its output
// through a pipe. The Home outlives each loop, while the two that want a first start make a new
// data directory per round. App construction and shutdown, and the wait for the driver's exit,
// fall while the timer is paused.
extern char** environ;

namespace {

using namespace ortavi_desktop;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;

// The same body, with an empty payload, goes to app_bootstrap, agents_scan and profiles_get, in
// process and as the driver's last argument.
constexpr const char* kRequest = R"({"request":{"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","payload":{}}})";

// A home with the six agents installed and configured.
struct Home {
  TempDir dir;
  Home() {
    auto bin = dir.path() / "bin";
    // The command-line agents print their versions in different shapes: after a name, before a
    // name, or bare as in 1.4.2.
    write_script(bin / "codex", "echo 'codex-cli 0.50.0'\n");
    write_script(bin / "claude", "echo '2.0.0 (Claude Code)'\n");
    write_script(bin / "opencode", "echo '1.4.2'\n");
    write_script(bin / "dsh", "echo 'dsh 0.9.1'\n");
    // The two desktop applications carry their version in Info.plist instead of printing it.
    dir.write("Applications/WorkBuddy.app/Contents/Info.plist", "{ CFBundleShortVersionString = \"2.1.0\"; }");
    write_script(dir.path() / "Applications/Claude.app/Contents/MacOS/Claude", "echo");
    dir.write("Applications/Claude.app/Contents/Info.plist", "{ CFBundleShortVersionString = \"1.0.3\"; }");
    dir.write(".codex/config.toml", "model = \"gpt-5\"\n[profiles.work]\nmodel = \"o3\"\n");
    dir.write(".codex/auth.json", R"({"OPENAI_API_KEY":"sk-fixture-0123456789"})");
    dir.write(".claude/settings.json", R"({"model":"opus","env":{"ANTHROPIC_BASE_URL":"https://relay.example"}})");
    dir.write(".config/opencode/opencode.json", R"({"model":"anthropic/claude-sonnet-4-5"})");
    dir.write(".dsh/cordis.patch.yml", "records: []\n");
    dir.write(".dsh/.credentials.yaml", "anthropic:\n  apiKey: sk-fixture-0123456789\n");
    dir.write(".workbuddy/models.json", R"({"models":[{"id":"m1","name":"M1"}]})");
  }
  std::filesystem::path bin() const { return dir.path() / "bin"; }
};

// Only paths are taken from the Home, so it must outlive whatever is built from the result.
AppEnv env_for(const Home& home, const std::filesystem::path& data) {
  AppEnv env;
  env.environment.home = home.dir.path();
  // Empty variables and a search path of one directory keep the settings and installed agents of
  // the machine running the benchmark out of the figures.
  env.environment.variables = ortavi_infrastructure::DiscoveryContext::Variables{};
  env.environment.path_dirs = std::vector<std::filesystem::path>{home.bin()};
  env.environment.layout = ortavi_infrastructure::SystemLayout{{}, home.dir.path() / "Applications"};
  env.data_dir = data;
  env.temp_dir = data;
  // A new fake keychain per call, so no secret carries over from one App to the next.
  env.keychain = std::make_shared<ortavi_platform_testing::FakeKeychain>();
  return env;
}

std::future<std::optional<Reply>> async_call(App& app, const char* command) {
  // The async policy forces a thread of its own; the default could defer the call until get() and
  // run the two commands one after the other. The App is captured by reference and must live until
  // the future is collected.
  return std::async(std::launch::async, [&app, command] { return app.call("main", command, kRequest); });
}

void BM_BootstrapScanProfiles(benchmark::State& state) {
  Home home;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir data;  // a first start each time
    auto app = App::start(env_for(home, data.path() / "app"));
    if (!app.ok()) {
      state.SkipWithError("start failed");
      return;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize((*app)->call("main", "app_bootstrap", kRequest));
    // Both calls are under way before either result is awaited, so this stretch costs about as
    // much as the slower one, not the sum.
    auto scan = async_call(**app, "agents_scan");
    auto profiles = async_call(**app, "profiles_get");
    benchmark::DoNotOptimize(scan.get());
    benchmark::DoNotOptimize(profiles.get());
    state.PauseTiming();
    // The App goes while the timer is paused and before its data directory, which is destroyed at
    // the end of the round.
    app->reset();
    // The next round begins with PauseTiming, which needs a running timer.
    state.ResumeTiming();
  }
}
// Wall-clock time, because the work happens on other threads and the CPU time of this one would
// miss it.
BENCHMARK(BM_BootstrapScanProfiles)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The floor: the one probe profiles_get waits for (OpenCode's), and all six
// probes side by side as the user interface starts them after a scan.
void BM_VersionProbes(benchmark::State& state) {
  Home home;
  TempDir data;
  auto snapshot = env_for(home, data.path()).environment.snapshot();
  const bool all = state.range(0) == 6;
  for (auto _ : state) {
    // A new service per round, so no probe can be answered from what an earlier round left in it.
    ortavi_infrastructure::versions::VersionService service;
    if (!all) {
      benchmark::DoNotOptimize(service.probe(snapshot, ortavi_domain::AgentId::opencode));
      continue;
    }
    std::vector<std::future<void>> probes;
    for (auto id : ortavi_domain::kAgentIds) {
      // The id is captured by value because the loop variable changes while the threads run; the
      // service and snapshot are shared by reference.
      probes.push_back(
          std::async(std::launch::async, [&, id] { benchmark::DoNotOptimize(service.probe(snapshot, id)); }));
    }
    // Every probe must finish before the service leaves scope at the end of the round.
    for (auto& p : probes) p.get();
  }
}
BENCHMARK(BM_VersionProbes)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The driver from exec to the first answer line, on a fresh data directory.
void BM_DriverColdStartToFirstAnswer(benchmark::State& state) {
  Home home;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir data;
    std::vector<std::string> args = {ORTAVI_DRIVER_PATH,
                                     "--home",
                                     home.dir.path().string(),
                                     "--data",
                                     (data.path() / "app").string(),
                                     "--path",
                                     home.bin().string(),
                                     "app_bootstrap",
                                     kRequest};
    // These pointers refer into the strings of args, which must not change or grow until the
    // spawn; the list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec shuts both pipe ends in the child, while the copy that adddup2 puts on
    // descriptor 1 stays open. Once the parent closes its write end too, the driver's exit yields
    // end of file here.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    state.ResumeTiming();
    pid_t pid = 0;
    // posix_spawn returns the error number itself, not -1 with errno.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn");
      return;
    }
    ::close(out[1]);
    char c = 0;
    // Reads byte by byte so that the clock stops at the first newline. If the driver ends without
    // one, read returns 0 and c keeps its last other value, which the check below detects.
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    // A round counts only if a line arrived and the driver exited normally with status 0.
    if (c != '\n' || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("no answer");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DriverColdStartToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
