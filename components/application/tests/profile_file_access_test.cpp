// What a switch does with the agent's files as the system sees them: their
// permissions and owner, a program that holds one open, and the answers when
// the disk refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ortavi_platform_testing/process_fixtures.hpp"
#include "profile_fixture.hpp"

namespace profile_test {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileAccess, ARoundTripKeepsTheUsersPermissions) {
  for (unsigned mode : {0644u, 0640u, 0600u}) {
    SCOPED_TRACE(mode);
    Fixture f;
    auto settings = f.write(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    ASSERT_EQ(::chmod(settings.c_str(), mode), 0);
    f.save(AgentId::claude_code);
    EXPECT_OK(f.switch_to(AgentId::claude_code, ProfileKind::site));
    EXPECT_EQ(mode_of(settings), mode);
    EXPECT_OK(f.switch_to(AgentId::claude_code, ProfileKind::original));
    EXPECT_EQ(mode_of(settings), mode);
    EXPECT_EQ(f.read(".claude/settings.json"), "{\n  \"theme\": \"dark\"\n}\n");
  }
}

TEST(FileAccess, AFileTheSwitchCreatesWithTheKeyIsOwnerOnly) {
  Fixture f;
  f.write(".claude/keep", "");  // the directory, without settings.json
  f.save(AgentId::claude_code);
  EXPECT_OK(f.switch_to(AgentId::claude_code, ProfileKind::site));
  ASSERT_TRUE(f.exists(".claude/settings.json"));
  EXPECT_NE(f.read(".claude/settings.json").find(kKey), std::string::npos);
  EXPECT_EQ(mode_of(f.at(".claude/settings.json")), 0600u);
}

// An editor holding the file open would save over the switch, or into the
// replaced file, unseen: the switch answers busy and changes nothing; once
// the editor lets go it goes through.
TEST(FileAccess, AFileAnEditorHoldsOpenIsNotReplacedUnderIt) {
  Fixture f;
  const std::string original = "{\n  \"theme\": \"dark\"\n}\n";
  auto settings = f.write(".claude/settings.json", original);
  f.save(AgentId::claude_code);
  const auto before = f.files();
  {
    ortavi_platform_testing::FileHolder editor(settings, O_RDWR);
    ASSERT_TRUE(editor.holding());
    auto r = f.switch_to(AgentId::claude_code, ProfileKind::site);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "WRITE_FAILED");
    EXPECT_EQ(r.error().message, "配置文件正被其他程序打开，未替换，原件保留。请保存并关闭该程序后重试。");
    EXPECT_TRUE(r.error().retryable);
    EXPECT_EQ(f.files(), before);
  }
  EXPECT_OK(f.switch_to(AgentId::claude_code, ProfileKind::site));
  EXPECT_NE(f.read(".claude/settings.json").find(kKey), std::string::npos);
  const std::string record = ortavi_platform_testing::TempDir::read(f.profiles() / "claude_code.json");
  EXPECT_EQ(record.find("\"pending\": {"), std::string::npos);
}

// A file set immutable is refused with a text that says so, not "close the
// programs using it".
TEST(FileAccess, AnImmutableFileIsNamedWriteProtected) {
  Fixture f;
  const std::string original = "{\n  \"theme\": \"dark\"\n}\n";
  auto settings = f.write(".claude/settings.json", original);
  f.save(AgentId::claude_code);
  if (std::system(("chattr +i '" + settings.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not had on this file system";
  }
  auto r = f.switch_to(AgentId::claude_code, ProfileKind::site);
  (void)std::system(("chattr -i '" + settings.string() + "'").c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "WRITE_FAILED");
  EXPECT_EQ(r.error().message,
            "配置文件或其所在目录受写保护（只读或已设为不可修改），配置未写入，原件保留。请解除保护后重试。");
  EXPECT_EQ(f.read(".claude/settings.json"), original);
  EXPECT_OK(f.switch_to(AgentId::claude_code, ProfileKind::site));
}

}  // namespace
}  // namespace profile_test
