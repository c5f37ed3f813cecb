#include "shell_dispatch.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace corvana_shell {

#if defined(CORVANA_SHELL_TESTING)
namespace {
std::pair<std::string, int> slow_command() {
  static const std::pair<std::string, int> slow = []() -> std::pair<std::string, int> {
    const char* v = std::getenv("ORTAVI_SHELL_TEST_SLOW");
    const char* eq = v != nullptr ? std::strchr(v, '=') : nullptr;
    if (eq == nullptr) return {};
    return {std::string(v, eq), std::atoi(eq + 1)};
  }();
  return slow;
}

// Answers held until a test lets them go ("command=hold"); once it has,
// later answers go at once (a command still running then is not held).
std::mutex held_mutex;
std::vector<std::function<void()>> held;
bool let_go = false;
}  // namespace

int release_held_answers() {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lock(held_mutex);
    let_go = true;
    out.swap(held);
  }
  for (auto& f : out) f();
  return static_cast<int>(out.size());
}
#endif

Dispatcher make_dispatcher(std::function<ortavi_desktop::App&()> app) {
  return [app = std::move(app)](Call call, const Reply& reply) -> bool {
#if defined(CORVANA_SHELL_TESTING)
    // Test builds: a command that sends `count` progress messages from a
    // worker thread, then answers; the window tests check the order.
    if (call.command == "shell_test_progress") {
      auto args = ortavi_platform::json::parse_strict(call.args);
      int count = args.ok() && args->contains("count") && (*args)["count"].is_number_integer()
                      ? (*args)["count"].get<int>()
                      : 0;
      std::thread([count, reply] {
        for (int i = 0; i < count; ++i) reply.progress("{\"n\":" + std::to_string(i) + "}");
        reply.answer("{\"ok\":true,\"requestId\":\"test\",\"data\":" + std::to_string(count) + "}");
      }).detach();
      return true;
    }
#endif
    auto progress = [reply](std::string_view message) {
      reply.progress(std::string(message));
      return true;
    };
    ortavi_desktop::ReplySink done = [reply](ortavi_desktop::Reply r) {
      if (r.kind == ortavi_desktop::Reply::Kind::answer) {
        reply.answer(std::move(r.text));
      } else {
        reply.reject(std::move(r.text));
      }
    };
#if defined(CORVANA_SHELL_TESTING)
    // Test builds: ORTAVI_SHELL_TEST_SLOW="command=ms" answers that command
    // late, as a slow core would; "command=hold" keeps the answer until the
    // control socket's "release", so a test needs no guess of the time.
    if (auto [slow, ms] = slow_command(); !slow.empty() && call.command == slow && ms <= 0) {
      done = [answer = std::move(done)](ortavi_desktop::Reply r) {
        {
          std::lock_guard lock(held_mutex);
          if (!let_go) {
            held.push_back([answer, r = std::move(r)]() mutable { answer(std::move(r)); });
            return;
          }
        }
        answer(std::move(r));
      };
    } else if (!slow.empty() && call.command == slow) {
      done = [answer = std::move(done), ms = ms](ortavi_desktop::Reply r) {
        std::thread([answer, ms, r = std::move(r)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          answer(std::move(r));
        }).detach();
      };
    }
#endif
    return app().dispatch(call.label, call.command, std::move(call.args), std::move(done), std::move(progress));
  };
}

}  // namespace corvana_shell
