/*
 * Runs ConfigService against real files in a temporary home and checks what it reports about them.
 * A scan or a manual choice yields a snapshot of sources; preview and document then take a
 * source's id and content hash from that snapshot, while source_path takes the id alone. Several
 * tests change a file between two calls on one service instance, so that what the earlier snapshot
 * recorded no longer matches the disk. Error codes, and in many places the exact user-facing text,
 * are compared, so rewording a message means editing these tests too.
 */
#include "ortavi_application/config_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_application {
namespace {

namespace fs = std::filesystem;
using ortavi_domain::ConfigStatus;
using ortavi_platform_testing::TempDir;

// The token is also the needle the preview test searches for, so the two must change together.
constexpr const char* kClaudeSettings =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"sk-secret-123456"}})";

// GoogleTest builds a new fixture object for each test, so files written by one test are not in
// the next one's home.
class ConfigServiceTest : public ::testing::Test {
 protected:
  // Builds a new service on each call; a test keeps one instance in `s` so that its later calls
  // follow on from its earlier ones. Platform and architecture are fixed strings, so discovery is
  // not told about the host.
  ConfigService service() { return ConfigService(DiscoveryContext(home_.path(), {}, {}, "linux", "x86_64")); }
  // Resolves links in the temporary directory's own path, to match the resolved path source_path
  // returns. Throws if the file does not exist, so it must be called after the write.
  fs::path canonical(const fs::path& p) { return fs::canonical(p); }
  TempDir home_;
};

// Having no files is a normal result, not an error: the snapshot still carries the display name,
// with an empty source list.
TEST_F(ConfigServiceTest, AgentWithoutFilesIsNotFound) {
  auto s = service();
  auto snap = s.scan_agent(AgentId::workbuddy);
  EXPECT_EQ(snap.config_status, ConfigStatus::not_found);
  EXPECT_TRUE(snap.sources.empty());
  EXPECT_FALSE(snap.error);
  EXPECT_EQ(snap.name, "WorkBuddy");
}

TEST_F(ConfigServiceTest, RescanKeepsSourceIds) {
  home_.write(".claude/settings.json", kClaudeSettings);
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  auto s = service();
  auto first = s.scan();
  auto second = s.scan();
  ASSERT_EQ(first.size(), 6u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Sources are paired by position, so this also pins their order; it asserts because the inner
    // loop indexes both lists.
    ASSERT_EQ(first[i].sources.size(), second[i].sources.size());
    for (std::size_t j = 0; j < first[i].sources.size(); ++j) {
      EXPECT_EQ(first[i].sources[j].source_id, second[i].sources[j].source_id);
    }
  }
  EXPECT_EQ(first[1].config_status, ConfigStatus::found);
  EXPECT_EQ(first[1].sources[0].scope, "user");
}

TEST_F(ConfigServiceTest, ChosenCandidateIsListedOnceAsManual) {
  auto path = home_.write(".claude/settings.json", kClaudeSettings);
  auto s = service();
  auto before = s.scan_agent(AgentId::claude_code);
  auto chosen = s.choose_source(AgentId::claude_code, path);
  ASSERT_TRUE(chosen.ok()) << chosen.error().display();
  ASSERT_EQ(chosen->sources.size(), 1u);
  EXPECT_EQ(chosen->sources[0].scope, "manual");
  // The choice relabels the source discovery had already found, so an id handed out before the
  // choice stays usable.
  EXPECT_EQ(chosen->sources[0].source_id, before.sources[0].source_id);
  // A second choice changes nothing; the rescan keeps "manual".
  ASSERT_TRUE(s.choose_source(AgentId::claude_code, path).ok());
  auto again = s.scan_agent(AgentId::claude_code);
  ASSERT_EQ(again.sources.size(), 1u);
  EXPECT_EQ(again.sources[0].scope, "manual");
}

TEST_F(ConfigServiceTest, TwoSettingsFilesOfOneFamilyBothWarn) {
  home_.write(".claude/settings.json", kClaudeSettings);
  // The same bytes as the first file: the warning depends on there being two sources, not on their
  // contents differing.
  auto other = home_.write("elsewhere/settings.json", kClaudeSettings);
  auto s = service();
  auto snap = s.choose_source(AgentId::claude_code, other);
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->sources.size(), 2u);
  for (const auto& src : snap->sources) {
    EXPECT_EQ(src.warnings.back(), "发现同类文件的多个来源；显示顺序不代表 CLI 合并优先级。");
  }
}

TEST_F(ConfigServiceTest, PreviewAndDocumentAreGuardedByTheHash) {
  auto path = home_.write(".claude/settings.json", kClaudeSettings);
  auto s = service();
  auto src = s.scan_agent(AgentId::claude_code).sources.at(0);
  auto preview = s.preview(src.source_id, src.content_hash);
  ASSERT_TRUE(preview.ok()) << preview.error().display();
  EXPECT_EQ(preview->format, "json");
  // The preview hides the token, whereas document below returns the file's exact text and lists
  // the sensitive paths beside it.
  EXPECT_EQ(preview->text.find("sk-secret-123456"), std::string::npos);
  auto doc = s.document(src.source_id, src.content_hash);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->text, kClaudeSettings);
  EXPECT_FALSE(doc->sensitive_paths.empty());

  // No scan follows this write, so src still holds the old hash and both reads must refuse it.
  ortavi_platform_testing::write_file(path, R"({"model":"other"})");
  auto stale = s.preview(src.source_id, src.content_hash);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "CONTENT_HASH_MISMATCH");
  EXPECT_EQ(stale.error().message, "配置已变化，请重新检测后再打开预览。");
  EXPECT_TRUE(stale.error().retryable);
  auto stale_doc = s.document(src.source_id, src.content_hash);
  ASSERT_FALSE(stale_doc.ok());
  EXPECT_EQ(stale_doc.error().message, "文件已变化，请重新检测后读取。");

  // A rescan is the way out of the mismatch: the id stays the same and only the hash is new.
  auto fresh = s.scan_agent(AgentId::claude_code).sources.at(0);
  EXPECT_EQ(fresh.source_id, src.source_id);
  EXPECT_TRUE(s.preview(fresh.source_id, fresh.content_hash).ok());
  // The hash is current here, so the unknown id alone causes the error.
  EXPECT_EQ(s.preview("no-such-id", fresh.content_hash).error().code, "SOURCE_NOT_FOUND");
}

TEST_F(ConfigServiceTest, ChosenFileSwappedForALinkFailsTheScan) {
  auto chosen = home_.write("mine/settings.json", kClaudeSettings);
  auto target = home_.write("other/settings.json", kClaudeSettings);
  auto s = service();
  auto first = s.choose_source(AgentId::claude_code, chosen);
  ASSERT_TRUE(first.ok());
  auto id = first->sources.at(0).source_id;
  fs::remove(chosen);
  // Both files hold identical bytes, so a content hash could not reveal the swap; the changed
  // target of the path is what must be noticed.
  fs::create_symlink(target, chosen);
  auto snap = s.scan_agent(AgentId::claude_code);
  EXPECT_EQ(snap.config_status, ConfigStatus::error);
  ASSERT_TRUE(snap.error);
  EXPECT_EQ(snap.error->code, "FILE_CHANGED_DURING_READ");
  EXPECT_EQ(snap.error->message, "已授权路径的目标发生变化，请重新选择配置文件。");
  // The id was valid before the swap, yet it must not reveal the link's new target.
  auto reveal = s.source_path(id);
  ASSERT_FALSE(reveal.ok());
}

TEST_F(ConfigServiceTest, RevealChecksTheFileIsTheSame) {
  auto path = home_.write(".claude/settings.json", kClaudeSettings);
  auto s = service();
  auto src = s.scan_agent(AgentId::claude_code).sources.at(0);
  auto found = s.source_path(src.source_id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, canonical(path));
  // Replaced by another file (new inode) at the same path.
  home_.write(".claude/other.json", "{}");
  fs::rename(home_ / ".claude/other.json", path);
  // Asked without a rescan: source_path itself has to compare the file with the one scanned.
  auto changed = s.source_path(src.source_id);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().code, "FILE_CHANGED_DURING_READ");
  EXPECT_EQ(changed.error().message, "配置文件身份已变化，请重新检测。");
}

TEST_F(ConfigServiceTest, FileThatIsNotUtf8IsTheScanError) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  home_.write(".codex/config.toml", "model = \"\xff\xfe\"\n");
  home_.write(".codex/auth.json", R"({"auth_mode":"chatgpt"})");
  auto s = service();
  auto snap = s.scan_agent(AgentId::codex);
  EXPECT_EQ(snap.config_status, ConfigStatus::error);
  ASSERT_TRUE(snap.error);
  EXPECT_EQ(snap.error->code, "ENCODING_UNSUPPORTED");
  // One unreadable file sets the snapshot's error but does not drop the readable auth.json beside
  // it.
  ASSERT_EQ(snap.sources.size(), 1u);
  EXPECT_EQ(snap.sources[0].schema_family, "codex_auth");
}

// A file that does not read is named by its path in the scan's error, and
// no line of it is quoted.
TEST_F(ConfigServiceTest, AMalformedFileIsNamedInTheScanError) {
  // The doubled comma breaks the JSON on the same line as the token, so quoting that line in the
  // error would leak it.
  home_.write(".claude/settings.json", "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"sk-line\",,}}");
  auto s = service();
  auto snap = s.scan_agent(AgentId::claude_code);
  EXPECT_EQ(snap.config_status, ConfigStatus::error);
  ASSERT_TRUE(snap.error);
  EXPECT_EQ(snap.error->code, "CONFIG_PARSE_ERROR");
  const std::string path = ortavi_infrastructure::path_text(fs::canonical(home_.path() / ".claude/settings.json"));
  EXPECT_EQ(snap.error->message, "JSON 配置格式无效；为保护敏感信息，未返回原始行。（文件：" + path + "）");
  EXPECT_EQ(snap.error->message.find("sk-line"), std::string::npos);
}

TEST_F(ConfigServiceTest, CodexNativeSignInTakesTheAuthFileBesideIt) {
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  auto s = service();
  auto alone = s.scan_agent(AgentId::codex);
  ASSERT_EQ(alone.sources.size(), 1u);
  EXPECT_EQ(alone.sources[0].summary.credential_source, "未发现同目录 auth.json；可能使用系统凭据库或尚未登录");

  // auth_mode decides when present; without it, a key or a tokens object does, even an empty one.
  // An empty object still counts as an auth file, unlike the missing file above.
  struct Case {
    const char* auth;
    const char* source;
  } cases[] = {
      {R"({"auth_mode":"chatgpt"})", "ChatGPT 登录（auth.json）"},
      {R"({"auth_mode":"apikey"})", "API Key 登录（auth.json）"},
      {R"({"OPENAI_API_KEY":"sk-x"})", "API Key（auth.json）"},
      {R"({"tokens":{}})", "登录令牌（auth.json，未声明 auth_mode）"},
      {R"({})", "认证文件中未识别登录模式"},
  };
  // Each pass overwrites auth.json and rescans with the same service, so a result kept from the
  // previous case would fail.
  for (const auto& c : cases) {
    home_.write(".codex/auth.json", c.auth);
    auto snap = s.scan_agent(AgentId::codex);
    ASSERT_EQ(snap.sources.size(), 2u) << c.auth;
    EXPECT_EQ(snap.sources[0].summary.credential_source, c.source) << c.auth;
    // Both sources must show the same sign-in, though only the second is the auth file.
    EXPECT_EQ(snap.sources[1].summary.credential_source, c.source) << c.auth;
    EXPECT_EQ(snap.sources[1].summary.provider, "openai");
  }
}

TEST_F(ConfigServiceTest, FormatsByAgentAndName) {
  auto settings = home_.write("x/settings.json", "{}");
  auto upper = home_.write("x/AUTH.json", "{}");
  auto yaml = home_.write("x/cordis.patch.YML", "a: 1\n");
  auto s = service();
  auto refused = s.choose_source(AgentId::codex, settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "FORMAT_UNSUPPORTED");
  EXPECT_EQ(refused.error().message, "请选择与该 Agent 匹配的 TOML、JSON 或 JSONC 配置文件。");
  // Refused as a manual choice, although scans of Codex do list the auth.json they discover.
  EXPECT_EQ(s.choose_source(AgentId::codex, upper).error().code, "FORMAT_UNSUPPORTED");
  auto harness = s.choose_source(AgentId::claude_code, yaml);
  ASSERT_FALSE(harness.ok());
  // Called directly because the text depends on the agent: YAML is offered to this one and not to
  // Codex above.
  EXPECT_EQ(format_unsupported(AgentId::deepseek_harness).message,
            "请选择与该 Agent 匹配的 TOML、JSON、JSONC 或 YAML 配置文件。");
  auto ok = s.choose_source(AgentId::deepseek_harness, yaml);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  // The extension is lowercased but not unified: .YML gives "yml", not "yaml".
  EXPECT_EQ(ok->sources.back().format, "yml");
  // The .json name suits this agent, so the answer concerns the missing file, not the format.
  EXPECT_EQ(s.choose_source(AgentId::opencode, home_ / "missing.json").error().code, "FILE_NOT_FOUND");
}

// Each file is previewed in its own format: Codex's auth.json as JSON.
TEST_F(ConfigServiceTest, CodexFilesArePreviewedInTheirOwnFormats) {
  home_.write(".codex/config.toml", "model = \"gpt-5\"\n");
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"sk-secret-abcdef123456","auth_mode":"apikey"})");
  auto s = service();
  auto snap = s.scan_agent(AgentId::codex);
  ASSERT_EQ(snap.sources.size(), 2u);
  struct Case {
    std::size_t index;
    const char* family;
    const char* shown;
  } cases[] = {{0, "codex_toml", "gpt-5"}, {1, "codex_auth", "API Key 登录（auth.json）"}};
  for (const auto& c : cases) {
    const auto& src = snap.sources[c.index];
    auto preview = s.preview(src.source_id, src.content_hash);
    ASSERT_TRUE(preview.ok()) << c.family << ": " << preview.error().display();
    // The preview is a JSON document even for the TOML source, so both cases parse the same way.
    auto doc = ortavi_platform::json::parse_strict(preview->text);
    ASSERT_TRUE(doc.ok()) << preview->text;
    EXPECT_EQ((*doc)["schemaFamily"], c.family);
    EXPECT_NE(preview->text.find(c.shown), std::string::npos) << preview->text;
    // Searches for the key's beginning only, so masking that left its first characters visible
    // would also fail.
    EXPECT_EQ(preview->text.find("sk-secret"), std::string::npos) << preview->text;
  }
}

}  // namespace
}  // namespace ortavi_application
