// Switches while another process saves the same file, in place and by
// rename, at random moments: afterwards the file holds the user's last save,
// or the text the switch planned from that save; a save is never silently
// lost, and nothing of the transaction is left behind.
//
// A deterministic sample of rounds runs by default; ORTAVI_CRASH_FULL=1
// runs 500.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "ortavi_platform_testing/crash_driver.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

struct Target {
  AgentId agent;
  const char* rel;       // the file the other program saves
  const char* original;  // its text before any switch
  // The marker line (or member) that tells saves apart; all of one length.
  std::string (*with_marker)(const std::string& text, const std::string& marker);
};

std::string toml_marker(const std::string& text, const std::string& marker) {
  return text + "# saved " + marker + "\n";
}

// A JSON object's text with one more member in front.
std::string json_marker(const std::string& text, const std::string& marker) {
  const std::size_t brace = text.find('{');
  return text.substr(0, brace + 1) + "\n  \"savedBy\": \"" + marker + "\"," + text.substr(brace + 1);
}

const Target kTargets[] = {
    {AgentId::codex, ".codex/config.toml", "# mine\nmodel = \"o3\"\n", toml_marker},
    {AgentId::claude_code, ".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n", json_marker},
};

// One save of the other program: a delay, then the text written in place
// (truncated and rewritten through the same file) or by rename.
struct Save {
  long delay_us;
  bool in_place;
  std::string text;
};

// The other program, in a child process of its own: only system calls.
[[noreturn]] void run_saves(const fs::path& file, const std::vector<Save>& saves) {
  const std::string tmp = (file.parent_path() / ".editor-save").string();
  for (const Save& s : saves) {
    timespec ts{s.delay_us / 1000000, (s.delay_us % 1000000) * 1000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    const char* path = s.in_place ? file.c_str() : tmp.c_str();
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(10);
    if (::write(fd, s.text.data(), s.text.size()) != static_cast<ssize_t>(s.text.size())) ::_exit(11);
    ::close(fd);
    if (!s.in_place && ::rename(tmp.c_str(), file.c_str()) != 0) ::_exit(12);
  }
  ::_exit(0);
}

struct Tally {
  int switched = 0;  // the switch answered success
  int refused = 0;   // it answered an error
  int losses = 0;    // a save was lost
};

// One round: a switch (to the site, or back after an uncontended switch to
// the site) while the child saves one or two times.
void round(std::uint32_t seed, long window_us, Tally& tally) {
  std::mt19937 rng(seed);
  const Target& t = kTargets[rng() % std::size(kTargets)];
  const bool back = rng() % 2 == 1;
  Fixture f;
  f.write(t.rel, t.original);
  if (t.agent == AgentId::codex) f.write(".codex/auth.json", "{\"OPENAI_API_KEY\": \"sk-own\"}\n");
  f.save(t.agent);
  const ProfileKind kind = back ? ProfileKind::original : ProfileKind::site;
  if (back) {
    ASSERT_TRUE(f.switch_to(t.agent, ProfileKind::site).ok());
  }
  const std::string base = f.read(t.rel);

  std::vector<Save> saves;
  std::string last_marker;
  const int count = 1 + static_cast<int>(rng() % 2);
  for (int k = 0; k < count; ++k) {
    char marker[32];
    std::snprintf(marker, sizeof marker, "%08u.%d", seed, k);
    const long delay = static_cast<long>(rng() % static_cast<std::uint32_t>(window_us / count + 1));
    saves.push_back(Save{delay, rng() % 2 == 0, t.with_marker(base, marker)});
    last_marker = marker;
  }
  const std::string& last = saves.back().text;

  const std::string revision = f.get(t.agent).revision;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_saves(f.at(t.rel), saves);
  auto r = f.svc().switch_to(t.agent, revision, kind);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string now = f.read(t.rel);
  // The last save itself, or (after a success) the switch's text built from
  // it: the marker of the last save survives every edit the switch makes.
  const bool kept = now == last || (r.ok() && now.find(last_marker) != std::string::npos);
  if (r.ok())
    ++tally.switched;
  else
    ++tally.refused;
  if (!kept) ++tally.losses;
  EXPECT_TRUE(kept) << "seed " << seed << (back ? " back" : " site") << " agent " << t.rel << ": "
                    << (r.ok() ? std::string("success") : r.error().display()) << "\nlast save:\n"
                    << last << "\nfile:\n"
                    << now;

  // The next operation works (a save kept through recovery is told once),
  // and leaves no pending entry and no temporary file.
  auto next = f.svc().get(t.agent);
  if (!next.ok() && next.error().code == "RECOVERY_CONFLICT") next = f.svc().get(t.agent);
  EXPECT_TRUE(next.ok()) << "seed " << seed << ": " << next.error().display();
  const std::string record =
      ortavi_platform_testing::TempDir::read(f.profiles() / (std::string(ortavi_domain::to_string(t.agent)) + ".json"));
  EXPECT_EQ(record.find("\"pending\": {"), std::string::npos) << "seed " << seed;
  for (const auto& [rel, text] : f.files()) {
    EXPECT_EQ(rel.find(".ortavi-tmp-"), std::string::npos) << "seed " << seed << ": " << rel;
  }
}

// How long an uncontended switch takes here: the saves are spread over it.
long switch_time_us() {
  Fixture f;
  f.write(".codex/config.toml", "model = \"o3\"\n");
  f.save(AgentId::codex);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.switch_to(AgentId::codex, ProfileKind::site).ok());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return std::max<long>(200, static_cast<long>(us.count()));
}

TEST(ConcurrentWriter, NoSaveIsLostWhileSwitchesWriteTheSameFile) {
  const int rounds = ortavi_platform_testing::crash::full_matrix() ? 500 : 40;
  const long window = switch_time_us() * 3 / 2;
  Tally tally;
  for (int i = 0; i < rounds; ++i) {
    round(0x5eed0000u + static_cast<std::uint32_t>(i), window, tally);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("concurrent writer: %d rounds, %d switched, %d refused, %d saves lost\n", rounds, tally.switched,
              tally.refused, tally.losses);
  EXPECT_EQ(tally.losses, 0);
}

}  // namespace
}  // namespace profile_test
