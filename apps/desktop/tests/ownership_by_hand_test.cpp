// What users do by hand to files while the relay is active, for the agents
// whose files we create or whose tables we add: an editor that keeps a file
// of ours open across the switch back, and a comment written into a table
// or an object of ours. Through the profile commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "app_fixture.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform_testing/file_keychain.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_desktop::testing {
namespace {

namespace fs = std::filesystem;
using ortavi_platform::json::Value;
using ortavi_platform_testing::TempDir;
using ortavi_platform_testing::write_script;

constexpr const char* kKey = "sk-site-abcdefghijkl";
constexpr const char* kCodexConfig = "model = \"gpt-5\"\n# mine\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n";

class OwnershipByHand : public AppFixture {
 protected:
  struct Agent {
    const char* id;
    int index;  // position in profiles_get
    const char* model;
  };
  static constexpr Agent kCodex{"codex", 0, "gpt-5"};
  static constexpr Agent kOpenCode{"opencode", 2, "gpt-6-astra"};

  void SetUp() override {
    write_script(bin() / "codex", "echo 1.0.0\n");
    write_script(bin() / "opencode", "echo 1.4.2\n");
    home_.write(".codex/models_cache.json", R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"}]})");
    home_.write(".codex/config.toml", kCodexConfig);
    start();
  }

  Value profile(const Agent& a) { return data("profiles_get")[a.index]; }
  std::string payload(const Agent& a, const std::string& rest) {
    return R"({"agentId":")" + std::string(a.id) + R"(","revision":")" + profile(a)["revision"].get<std::string>() +
           "\"" + rest + "}";
  }
  Value activate(const Agent& a) {
    return parsed(call("profile_save", payload(a, std::string(R"(,"key":")") + kKey + R"(","model":")" + a.model +
                                                      R"(","activate":true)")));
  }
  Value switch_to(const Agent& a, const char* kind) {
    return parsed(call("profile_switch", payload(a, std::string(R"(,"kind":")") + kind + "\"")));
  }
  // The agent's files that exist, by path.
  std::map<std::string, std::string> texts(const Agent& a) {
    std::map<std::string, std::string> out;
    const Value shown = profile(a);
    for (const auto& p : shown["files"]) {
      const fs::path path = p.get<std::string>();
      if (fs::exists(path)) out[path.string()] = TempDir::read(path);
    }
    return out;
  }
};

// A file the activation created goes on switching back; an editor that has
// it open would save into a file no name reaches. So the switch waits, then
// answers that the file is open, writes nothing, and goes once it is closed.
TEST_F(OwnershipByHand, AFileOfOursHeldOpenByAnEditorIsNotRemovedUnderIt) {
  struct Row {
    Agent agent;
    std::string created;  // the file the activation creates
    std::string saved;    // what the editor saves through its descriptor
  };
  const Row rows[] = {
      {kCodex, ".codex/auth.json", "{\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\"id_token\": \"tok-9\"}\n}\n"},
      {kOpenCode, ".config/opencode/opencode.json", "{\n  \"theme\": \"mine\"\n}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent.id);
    ASSERT_EQ(activate(row.agent)["ok"], true);
    const fs::path created = home_.path() / row.created;
    ASSERT_TRUE(fs::exists(created));
    const auto active = texts(row.agent);
    const int fd = ::open(created.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    auto busy = switch_to(row.agent, "original");
    ASSERT_EQ(busy["ok"], false) << busy;
    EXPECT_EQ(busy["error"]["code"], "WRITE_FAILED") << busy;
    EXPECT_EQ(busy["error"]["retryable"], true);
    EXPECT_NE(busy["error"]["message"].get<std::string>().find("正被其他程序打开"), std::string::npos) << busy;
    EXPECT_EQ(texts(row.agent), active);  // nothing written

    // The editor saves through its descriptor and closes the file: the save
    // is where the user sees it, and it is theirs.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, row.saved.data(), row.saved.size(), 0), static_cast<ssize_t>(row.saved.size()));
    ::close(fd);
    auto back = switch_to(row.agent, "original");
    ASSERT_EQ(back["ok"], true) << back;
    EXPECT_EQ(TempDir::read(created), row.saved);
    for (const auto& [path, text] : texts(row.agent)) EXPECT_EQ(text.find(kKey), std::string::npos) << path;
  }
}

// A comment the user wrote into the provider table our activation added:
// switching back takes the table and its header out and leaves the comment,
// so Codex is not left with an empty provider it cannot read.
TEST_F(OwnershipByHand, ACommentWrittenIntoCodexsTableOfOursStaysWithoutTheTable) {
  ASSERT_EQ(activate(kCodex)["ok"], true);
  const fs::path config = home_.path() / ".codex/config.toml";
  std::string text = TempDir::read(config);
  const auto header = text.find("[model_providers.");
  ASSERT_NE(header, std::string::npos) << text;
  const auto line_end = text.find('\n', header);
  text.insert(line_end + 1, "# my note on the relay\n");
  ortavi_platform_testing::write_file(config, text);

  auto back = switch_to(kCodex, "original");
  ASSERT_EQ(back["ok"], true) << back;
  const std::string after = TempDir::read(config);
  EXPECT_EQ(after.find("[model_providers"), std::string::npos) << after;
  EXPECT_NE(after.find("# my note on the relay\n"), std::string::npos) << after;
  EXPECT_EQ(after.find(kKey), std::string::npos) << after;
  // Everything else is the user's file as it was.
  std::string without = after;
  without.erase(without.find("# my note on the relay\n"), std::string("# my note on the relay\n").size());
  EXPECT_EQ(without, std::string(kCodexConfig) + "\n") << after;

  // Both ways again, the comment kept each time.
  ASSERT_EQ(switch_to(kCodex, "site")["ok"], true);
  ASSERT_EQ(switch_to(kCodex, "original")["ok"], true);
  EXPECT_EQ(TempDir::read(config), after);
}

// The same in OpenCode's file: comments the user wrote into the provider
// entry of ours and into the provider object the activation created go back
// without those objects, so no empty object of ours is left behind.
TEST_F(OwnershipByHand, ACommentWrittenIntoOpenCodesObjectOfOursStaysWithoutTheObject) {
  const std::string mine =
      "// mine\n{\n  \"$schema\": \"https://opencode.ai/config.json\", // schema\n  \"theme\": \"x\",\n}\n";
  const fs::path config = home_.path() / ".config/opencode/opencode.jsonc";
  ortavi_platform_testing::write_file(config, mine);
  ASSERT_EQ(activate(kOpenCode)["ok"], true);
  std::string text = TempDir::read(config);
  for (const auto& [opening, note] : {std::pair<std::string, std::string>{"\"corvana\": {", "// my note on the relay"},
                                      {"\"provider\": {", "/* providers I use */"}}) {
    const auto at = text.find(opening);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(text.find('\n', at) + 1, "    " + note + "\n");
  }
  ortavi_platform_testing::write_file(config, text);

  auto back = switch_to(kOpenCode, "original");
  ASSERT_EQ(back["ok"], true) << back;
  const std::string after = TempDir::read(config);
  EXPECT_EQ(after.find("\"provider\""), std::string::npos) << after;
  EXPECT_EQ(after.find(kKey), std::string::npos) << after;
  // Everything else is the user's file as it was, the notes on lines of their own.
  std::string without;
  std::size_t notes = 0;
  for (std::size_t from = 0; from < after.size();) {
    const std::size_t end = after.find('\n', from) + 1;
    const std::string line = after.substr(from, end - from);
    const bool note = line.find("// my note on the relay") != std::string::npos ||
                      line.find("/* providers I use */") != std::string::npos;
    notes += note ? 1 : 0;
    if (!note) without += line;
    from = end;
  }
  EXPECT_EQ(notes, 2u) << after;
  EXPECT_EQ(without, mine) << after;

  ASSERT_EQ(switch_to(kOpenCode, "site")["ok"], true);
  ASSERT_EQ(switch_to(kOpenCode, "original")["ok"], true);
  EXPECT_EQ(TempDir::read(config), after);
}

// After a switch back an editor saves its stale copy of auth.json, our key
// in it, while config.toml stays the user's: the relay address is not back,
// but our key is, so the card offers the switch back and it takes the key
// out again.
TEST_F(OwnershipByHand, CodexsStaleAuthJsonAloneAfterSwitchingBackCanBeSwitchedBackAgain) {
  ASSERT_EQ(activate(kCodex)["ok"], true);
  const fs::path auth = home_.path() / ".codex/auth.json";
  const std::string ours = TempDir::read(auth);
  ASSERT_NE(ours.find(kKey), std::string::npos);
  ASSERT_EQ(switch_to(kCodex, "original")["ok"], true);
  ASSERT_FALSE(fs::exists(auth));
  ortavi_platform_testing::write_file(auth, ours);

  auto card = profile(kCodex);
  EXPECT_EQ(card["canRestore"], true) << card;
  auto back = switch_to(kCodex, "original");
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_EQ(TempDir::read(home_.path() / ".codex/config.toml"), kCodexConfig);
  ASSERT_EQ(switch_to(kCodex, "site")["ok"], true);
  EXPECT_NE(TempDir::read(auth).find(kKey), std::string::npos);
}

// A first activation killed after it wrote config.toml; before the next
// start the user deletes the agent's files. The start keeps the deletion and
// says so once; a deleted file holds nothing of ours, so no record of the
// relay is kept and nothing comes back. Both ways stay open.
TEST_F(OwnershipByHand, FilesDeletedAfterAKilledFirstActivationStayDeleted) {
  namespace fault = ortavi_platform::fault;
  if (!fault::enabled()) GTEST_SKIP() << "fault points are compiled out in this build";
  struct Row {
    int written;  // files the activation wrote before the kill
    std::vector<std::string> deleted;
  };
  const Row rows[] = {
      {1, {".codex/config.toml"}},
      {2, {".codex/config.toml"}},
      {2, {".codex/config.toml", ".codex/auth.json"}},
  };
  const fs::path config = home_.path() / ".codex/config.toml";
  const fs::path auth = home_.path() / ".codex/auth.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.written) + " written, " + std::to_string(row.deleted.size()) + " deleted");
    app_.reset();
    fs::remove_all(data_.path() / "app");
    fs::remove(auth);
    home_.write(".codex/config.toml", kCodexConfig);
    // The key in a file: the killed process's save is the next start's too.
    auto env = [&] {
      AppEnv e = make_env();
      e.keychain = std::make_shared<ortavi_platform_testing::FileKeychain>(data_.path() / "keychain");
      return e;
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
      start(env());
      fault::reset();
      fault::only("profile.file_written");
      fault::kill_at(static_cast<std::uint64_t>(row.written));
      activate(kCodex);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_NE(TempDir::read(config).find(kKey), std::string::npos);
    for (const auto& rel : row.deleted) fs::remove(home_.path() / rel);

    start(env());
    const Value told = profile(kCodex);
    ASSERT_TRUE(told.contains("error") && told["error"].is_object()) << told;
    EXPECT_EQ(told["error"]["code"], "RECOVERY_CONFLICT") << told;
    const Value card = profile(kCodex);
    EXPECT_TRUE(!card.contains("error") || card["error"].is_null()) << card;
    EXPECT_EQ(card["active"], "none") << card;  // no file, nothing of ours
    EXPECT_EQ(card["canRestore"], false) << card;
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(auth));

    // Activating builds from what is there; switching back leaves it so.
    const Value on = activate(kCodex);
    ASSERT_EQ(on["ok"], true) << on;
    EXPECT_NE(TempDir::read(config).find(kKey), std::string::npos);
    const Value back = switch_to(kCodex, "original");
    ASSERT_EQ(back["ok"], true) << back;
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(auth));
  }
}

}  // namespace
}  // namespace ortavi_desktop::testing
