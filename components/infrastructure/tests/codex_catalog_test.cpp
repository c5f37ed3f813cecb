/*
 * Exercises two ways of getting Codex's model list: read_cached takes it from a models_cache.json,
 * and read_with_timeout runs a `codex` executable and reads what it prints. Both look only where a
 * DiscoveryContext points, and context_for builds one confined to a temp directory. The cache
 * tests just write files there. The running tests install a FakeCodex, a shell script whose record
 * shows which home the run was given, so a test can check afterwards that this home is gone.
 */
#include "ortavi_infrastructure/codex_catalog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_infrastructure::codex_catalog {
namespace {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
using namespace std::chrono_literals;
using ortavi_platform_testing::TempDir;

// A snapshot that sees only the fixture: its home, CODEX_HOME and one PATH
// directory.
DiscoveryContext context_for(const TempDir& tmp, const fs::path& codex_home) {
  SystemLayout layout;
  layout.bin_dirs = {};
  layout.applications = tmp / "Applications";
  return DiscoveryContext(tmp / "home", {{"CODEX_HOME", codex_home.string()}}, {tmp / "bin"}, "linux", "x86_64",
                          layout);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- the cache -----------------------------------------------------------------

std::string cache_of_size(std::size_t size) {
  // The padding sits inside a string member, so the text stays valid JSON at each size and only
  // its length can decide. `size` must be at least head plus tail: the subtraction is unsigned and
  // would wrap below that.
  const std::string head = R"({"models":[{"slug":"gpt-5","x":1}],"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(CodexCatalog, CacheAnswersOnlyItsModels) {
  TempDir tmp;
  const fs::path codex = tmp / "codex";
  tmp.write("codex/models_cache.json",
            R"({"fetched_at":"2026-01-01","etag":"x","models":[{"slug":"gpt-5","display":"G"},{"slug":" o3 "}]})");
  auto list = read_cached(context_for(tmp, codex));
  ASSERT_TRUE(list.has_value());
  // The other top-level members are dropped, each entry keeps its own members, and the blanks in "
  // o3 " survive. Keys print sorted, hence display before slug.
  EXPECT_EQ(json::write(*list), R"({"models":[{"display":"G","slug":"gpt-5"},{"slug":" o3 "}]})");
}

TEST(CodexCatalog, CacheRules) {
  struct Case {
    const char* what;
    std::string content;
    bool usable;
  };
  // One bad entry refuses the whole list: the blank slug follows a good gpt-5. Slugs are compared
  // as they stand, so "a" and "a " count as two models, while a slug of blanks alone is refused
  // like an empty one.
  const std::vector<Case> cases = {
      {"exactly 2 MiB", cache_of_size(kMaxBytes), true},
      {"one byte more", cache_of_size(kMaxBytes + 1), false},
      {"empty list", R"({"models":[]})", false},
      {"blank slug", R"({"models":[{"slug":"gpt-5"},{"slug":"  "}]})", false},
      {"empty slug", R"({"models":[{"slug":""}]})", false},
      {"same slug twice", R"({"models":[{"slug":"a"},{"slug":"a"}]})", false},
      {"slugs differing in blanks", R"({"models":[{"slug":"a"},{"slug":"a "}]})", true},
      {"slug missing", R"({"models":[{"name":"a"}]})", false},
      {"slug not text", R"({"models":[{"slug":5}]})", false},
      {"entry not an object", R"({"models":["a"]})", false},
      {"models not a list", R"({"models":{"slug":"a"}})", false},
      {"no models", R"({"data":[{"slug":"a"}]})", false},
      {"not JSON", R"({"models":[{"slug":"a"}])", false},
      {"a list", R"([{"slug":"a"}])", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    tmp.write("codex/models_cache.json", c.content);
    EXPECT_EQ(read_cached(context_for(tmp, tmp / "codex")).has_value(), c.usable);
  }
}

TEST(CodexCatalog, CacheMustBeARegularFileBesideTheFirstCandidate) {
  TempDir tmp;
  const std::string good = R"({"models":[{"slug":"a"}]})";
  {  // a directory in its place
    fs::create_directories(tmp / "codex/models_cache.json");
    EXPECT_FALSE(read_cached(context_for(tmp, tmp / "codex")).has_value());
  }
  {  // a FIFO in its place does not block
    TempDir t2;
    fs::create_directories(t2 / "codex");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a blocking
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((t2 / "codex/models_cache.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_cached(context_for(t2, t2 / "codex")).has_value());
  }
  {  // missing in CODEX_HOME, present in ~/.codex: only the first candidate counts
    TempDir t3;
    fs::create_directories(t3 / "codex");
    t3.write("home/.codex/models_cache.json", good);
    EXPECT_FALSE(read_cached(context_for(t3, t3 / "codex")).has_value());
    // Without CODEX_HOME, ~/.codex becomes the first candidate, and the file just ignored is read.
    const DiscoveryContext no_var(t3 / "home", {}, {}, "linux", "x86_64", SystemLayout{{}, t3 / "A"});
    EXPECT_TRUE(read_cached(no_var).has_value());
  }
  {  // nowhere to look
    const DiscoveryContext nothing(std::nullopt, {}, {}, "linux", "x86_64", SystemLayout{{}, "/nonexistent"});
    EXPECT_FALSE(read_cached(nothing).has_value());
  }
}

// ---- running Codex ------------------------------------------------------------------

// A fake `codex` that records its arguments, environment and directory, then
// does `body`.
class FakeCodex {
 public:
  // The recording lines run before `body`, so the record exists even when the body fails, is
  // killed or runs out of time. The body comes last, which makes its exit status the script's own.
  explicit FakeCodex(const std::string& body) {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "record");
    const fs::path script =
        tmp_.write("bin/codex",
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$HOME\" > '" +
                       (tmp_ / "record/home").string() +
                       "'\n"
                       "printf '%s|%s|%s|%s|%s\\n' \"$HOME\" \"$USERPROFILE\" \"$CODEX_HOME\" \"$(pwd)\" \"$*\" > '" +
                       (tmp_ / "record/env").string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  DiscoveryContext context() const { return context_for(tmp_, tmp_ / "codex"); }
  fs::path recorded_home() const { return trimmed(TempDir::read(tmp_ / "record/home")); }
  std::string recorded_env() const { return trimmed(TempDir::read(tmp_ / "record/env")); }
  fs::path record(const char* name) const { return tmp_ / "record" / name; }

 private:
  TempDir tmp_;
};

TEST(CodexCatalog, RunsCodexInAThrowAwayHome) {
  FakeCodex codex(R"(printf '{"models":[{"slug":"gpt-5"}],"extra":true}\n')");
  auto list = read_with_timeout(codex.context(), 10s);
  ASSERT_TRUE(list.ok()) << list.error().display();
  // The printed object comes back with its extra member, unlike the cache, which answers only its
  // models.
  EXPECT_EQ(json::write(*list), R"({"extra":true,"models":[{"slug":"gpt-5"}]})");

  const fs::path home = codex.recorded_home();
  // An empty path does not exist either, so without this check a script that never ran would pass
  // the next one.
  ASSERT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home));
  const std::string h = home.string();
  EXPECT_EQ(codex.recorded_env(), h + "|" + h + "|" + h + "|" + h + "|debug models --bundled");
}

TEST(CodexCatalog, EveryFailureIsUnavailableAndTheHomeIsGone) {
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds limit;
  };
  // The first case prints well-formed JSON, so its exit status has to count. 2097153 is 2 * 1024 *
  // 1024 + 1, one byte over the limit, and it applies to each output stream.
  const std::vector<Case> cases = {
      {"exit status 1", R"(printf '{"models":[]}'; exit 1)", 10s},
      {"killed by a signal", "kill -TERM $$", 10s},
      {"not JSON", "echo 'models: none'", 10s},
      {"nothing printed", "true", 10s},
      {"more than 2 MiB", "head -c 2097153 /dev/zero", 10s},
      {"more than 2 MiB on standard error", "head -c 2097153 /dev/zero >&2; echo '{}'", 10s},
      {"too slow", "sleep 30; echo '{}'", 700ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodex codex(c.body);
    const auto t0 = std::chrono::steady_clock::now();
    auto list = read_with_timeout(codex.context(), c.limit);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code, "CODEX_CATALOG_UNAVAILABLE");
    EXPECT_EQ(list.error().message, "无法读取 Codex 自带模型定义。请升级 Codex 后重试；原配置未修改。");
    EXPECT_TRUE(list.error().retryable);
    const fs::path home = codex.recorded_home();
    ASSERT_FALSE(home.empty());
    EXPECT_FALSE(fs::exists(home)) << home;
    // 8 s lies below both the 10 s limit and the 30 s sleep: a failing run must return when it
    // fails, and a slow one when its limit passes.
    EXPECT_LT(took, 8s);
  }
}

TEST(CodexCatalog, TheWholeProcessGroupIsKilled) {
  // Not run itself; it lends the pid file a place outside the directories of the fakes started
  // below.
  FakeCodex codex("");
  const fs::path pid_file = codex.record("grandchild");
  // In the first round the script ends by itself and leaves its child behind; in the second it is
  // still running when the limit passes. The child must go in both.
  for (const char* tail : {R"(printf '{"models":[]}')", "sleep 30"}) {
    SCOPED_TRACE(tail);
    // The background sleep writes to /dev/null, so it does not hold the script's output pipe open.
    // `$!` is its pid.
    FakeCodex c(std::string("sleep 30 >/dev/null 2>&1 &\necho $! > '") + pid_file.string() + "'\n" + tail);
    fs::remove(pid_file);
    (void)read_with_timeout(c.context(), 1500ms);
    const std::string pid_text = trimmed(TempDir::read(pid_file));
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Gone (or at most an unreaped zombie of init) shortly after.
    bool alive = true;
    // Waits at most 100 * 20 ms = 2 s, as a killed process takes a moment to vanish.
    for (int i = 0; i < 100 && alive; ++i) {
      // Signal 0 only asks whether the pid exists. A zombie still answers, so the state letter
      // after the name in /proc decides.
      alive = ::kill(pid, 0) == 0;
      if (alive) {
        const std::string stat = TempDir::read("/proc/" + pid_text + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos) alive = false;
      }
      if (alive) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(alive) << pid;
    EXPECT_FALSE(fs::exists(c.recorded_home()));
  }
}

TEST(CodexCatalog, NoExecutableIsUnavailable) {
  TempDir tmp;
  auto list = read_with_timeout(context_for(tmp, tmp / "codex"), 2s);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), failure());
}

}  // namespace
}  // namespace ortavi_infrastructure::codex_catalog
