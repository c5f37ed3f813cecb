// The answers as the user interface receives them, checked byte for byte
// against tests/contract/*.json (compact, one line, final line feed). The
// relay origin stands there as @RELAY_ORIGIN@. ORTAVI_UPDATE_CONTRACT=1
// rewrites the files from the records below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_domain/profiles.hpp"
#include "ortavi_domain/site.hpp"
#include "ortavi_infrastructure/launch.hpp"
#include "ortavi_infrastructure/probes.hpp"
#include "ortavi_infrastructure/updates.hpp"
#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_desktop {
namespace {

namespace domain = ortavi_domain;
namespace profiles = ortavi_domain::profiles;
namespace site = ortavi_domain::site;
namespace infra = ortavi_infrastructure;

// Builds one sample answer for each kind of command and sends it through check(), which serialises
// it in two ways and compares it with its golden file. check_success() wraps plain data in an
// envelope first, while failures are passed to check() directly. The small builder functions are
// shared between tests, so changing one sample alters several golden files. Ids and times are
// fixed, which keeps the output the same from run to run.
constexpr const char* kId = "0b6f9f62-3c1e-4d5a-8f27-6f1c2e9d4a10";
// Takes the place of the relay origin in the golden files, so that they hold for a build with
// another origin.
constexpr std::string_view kPlaceholder = "@RELAY_ORIGIN@";
constexpr const char* kFetched = "2026-12-16T06:30:00.123Z";
// Unlike kFetched this time has one decimal and a numeric offset, so both spellings appear in the
// answers.
constexpr const char* kChecked = "2026-12-16T06:30:00.5+00:00";

// Replaces each occurrence and goes on searching behind the inserted text, so a replacement that
// contains the searched text does not loop: "a" to "aa" turns "aba" into "aabaa". The searched
// text must not be empty, as it would match at each step.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compares (or, in update mode, writes) one golden answer. Both writers must
// agree: the envelope's direct text and the record form written as JSON.
template <class T>
void check(const std::string& file, const CommandResult<T>& answer) {
  std::string body = answer.body();
  // Fields are added in the order the envelope writes them, because the record keeps insertion
  // order and the two texts are compared byte for byte.
  json::Record record = json::Record::object();
  record["ok"] = answer.ok();
  record["requestId"] = answer.request_id();
  if (answer.ok()) {
    record["data"] = domain::to_json(*answer.data());
  } else {
    record["error"] = domain::to_json(*answer.error());
  }
  // Does not stop the test, so a disagreement between the writers and a difference from the golden
  // file can show up in the same run.
  EXPECT_EQ(body, json::write(record)) << file;

  auto path = ortavi_platform_testing::source_dir() / "tests" / "contract" / file;
  std::string origin = ORTAVI_RELAY_ORIGIN;
  const char* update = std::getenv("ORTAVI_UPDATE_CONTRACT");
  if (update != nullptr && std::string(update) == "1") {
    // The temporary stream is flushed and closed at the end of this statement, so the read below
    // already sees the new file, and an update run still checks what it wrote.
    std::ofstream(path, std::ios::binary) << replace_all(body, origin, kPlaceholder) << '\n';
  }
  std::string golden = ortavi_platform_testing::TempDir::read(path);
  // An empty text is taken as a missing file and ends this check early, with a clearer message
  // than a long text difference.
  ASSERT_FALSE(golden.empty()) << "missing " << path;
  // The placeholder is turned into this build's origin, and the line feed is added to the body
  // because the file has one and the answer does not.
  EXPECT_EQ(replace_all(golden, kPlaceholder, origin), body + "\n") << file;
}

// Wraps the data in a success envelope under the fixed request id.
template <class T>
void check_success(const std::string& file, T data) {
  check(file, CommandResult<T>::success(kId, std::move(data)));
}

AppError err(std::string code, std::string message, bool retryable) {
  return AppError::make(std::move(code), std::move(message), retryable);
}

// A source with each field filled in, including a warning with non-ASCII text.
domain::ConfigSource codex_source() {
  domain::ConfigSource s;
  s.source_id = "3d0f2c5e-1b7a-4e9c-9a41-2b8c6d7e0f13";
  s.path = "/Users/lin/.codex/config.toml";
  s.scope = "user";
  s.schema_family = "codex";
  s.content_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  s.read_at = kFetched;
  s.format = "toml";
  // Uses the build's origin, which check() swaps against the placeholder; a literal address here
  // would tie the golden file to one build.
  s.summary = domain::Summary{"corvana", std::string(ORTAVI_RELAY_ORIGIN) + "/v1", "gpt-5-codex", "inline"};
  s.warnings = {"文件包含注释"};
  return s;
}

// Three agents in three states: configuration found, broken and not found. Codex must stay first,
// as the file-choosing sample takes element 0.
std::vector<domain::AgentSnapshot> scanned() {
  domain::AgentSnapshot codex = domain::placeholder_snapshot(domain::AgentId::codex);
  codex.executable = {domain::ExecutableStatus::found, "/opt/homebrew/bin/codex", "0.46.0"};
  codex.config_status = domain::ConfigStatus::found;
  codex.sources = {codex_source()};
  codex.environment = {"linux", "x86_64", "本机"};

  domain::AgentSnapshot claude = domain::placeholder_snapshot(domain::AgentId::claude_code);
  // A program that was found but whose version is unknown, so the answer has to carry a path next
  // to a missing version.
  claude.executable = {domain::ExecutableStatus::found, "/usr/local/bin/claude", std::nullopt};
  claude.config_status = domain::ConfigStatus::error;
  claude.error = err("CONFIG_PARSE_ERROR", "JSON 配置格式无效；为保护敏感信息，未返回原始行。", false);
  claude.environment = codex.environment;

  domain::AgentSnapshot desktop = domain::placeholder_snapshot(domain::AgentId::claude_desktop);
  desktop.config_status = domain::ConfigStatus::not_found;
  desktop.environment = codex.environment;
  return {codex, claude, desktop};
}

// Amounts travel as text and may be negative; the sample adds up: 97500 - 98750 = -1250.
site::KeyUsage usage() { return {"-1250", "98750", "97500", false, kFetched, "raw_quota"}; }

// The counts are consistent: 120345 + 6789 = 127134.
site::RecentTokenUsage tokens() {
  return {"120345", "6789", "127134", 42, 42, "2026-12-15T08:00:00Z", "2026-12-16T06:29:59Z", kFetched};
}

// A profile with nothing wrong: usage is present and no error is set. failed_profile() is its
// opposite.
profiles::AgentProfile full_profile() {
  profiles::AgentProfile p;
  p.agent_id = domain::AgentId::claude_code;
  p.revision = "4be1c0a7d2";
  p.model = "claude-sonnet-4-5";
  p.has_key = true;
  // Goes through the real masking function, so the golden file also fixes what a masked key looks
  // like.
  p.masked_key = site::mask_api_key("sk-corvana-0123456789abcdef");
  p.site_note = "工作用";
  p.original_note = "";
  p.active = "site";
  p.original = profiles::OriginalProfile{"Anthropic", "https://api.anthropic.com", std::nullopt, "oauth", true};
  p.files = {"/Users/lin/.claude/settings.json"};
  p.can_apply = true;
  p.can_restore = true;
  p.usage = usage();
  p.token_usage = tokens();
  return p;
}

// Three errors at once, for usage, token usage and the profile itself, each with its own code and
// retryable flag, so a mix-up between the fields would show.
profiles::AgentProfile failed_profile() {
  profiles::AgentProfile p;
  p.agent_id = domain::AgentId::deepseek_harness;
  p.revision = "0";
  p.active = "none";
  p.apply_unavailable = "请先保存本站 Key。";
  p.usage_error = err("KEY_MISSING", "请先保存本站 Key。", true);
  p.token_usage_error = err("TOKEN_USAGE_UNAVAILABLE", "本站暂未开放此 Key 的 Token 日志查询。", false);
  p.error = err("FILE_READ_ERROR", "无法安全读取配置文件。", true);
  return p;
}

// Values are given by position in the struct's member order; swapping two neighbouring flags or
// strings would still compile and show up just in the golden text.
infra::metadata::Settings settings() { return {7, true, true, "/agents/codex", "zh-CN", "", "gpt-5-codex"}; }

TEST(ContractAnswers, Bootstrap) {
  Bootstrap b;
  // Follows the shared id list, so a new agent changes this answer and its golden file has to be
  // renewed.
  for (domain::AgentId id : domain::kAgentIds) {
    b.agents.push_back(domain::placeholder_snapshot(id));
    // The sample is a Mac build's; placeholders carry the build's own system.
    b.agents.back().environment = {"macos", "aarch64", "本机"};
  }
  b.settings = {0, true, false, "", "en", "", ""};
  b.site = site::base_status();
  check_success("app_bootstrap.json", b);
}

TEST(ContractAnswers, SiteStatus) {
  site::SiteStatus s = site::base_status();
  s.credential_generation = 12;
  s.credential_state = site::CredentialState::verified;
  s.masked_key = site::mask_api_key("sk-corvana-0123456789abcdef");
  s.usage = usage();
  check_success("site_status.json", s);

  // Starts from a new base status, so neither the masked key nor the usage of the first sample
  // carries over.
  site::SiteStatus none = site::base_status();
  none.credential_generation = 3;
  none.credential_state = site::CredentialState::vault_unavailable;
  none.error = err("VAULT_UNAVAILABLE", "系统凭据库不可用或访问被拒绝；未使用明文存储。", true);
  check_success("site_status_without_key.json", none);
}

TEST(ContractAnswers, Scan) {
  check_success("agents_scan.json", scanned());
  // Wrapped in an optional, as the command returns nothing when the dialog is cancelled; that side
  // has its own sample below.
  check_success("config_choose_source.json", std::optional<domain::AgentSnapshot>(scanned()[0]));
}

TEST(ContractAnswers, VersionReports) {
  infra::versions::VersionReport found{domain::AgentId::workbuddy,
                                       "/Applications/WorkBuddy.app",
                                       "success",
                                       "2.3.1",
                                       kChecked,
                                       "desktop",
                                       "2.3.1",
                                       std::nullopt};
  check_success("agent_probe_version.json", found);
  // Path, version and the other optional fields are empty, and the time has no fraction of a
  // second.
  infra::versions::VersionReport missing{domain::AgentId::opencode,   std::nullopt, "not_installed", std::nullopt,
                                         "2026-12-16T06:30:00+00:00", "cli",        std::nullopt,    std::nullopt};
  check_success("agent_probe_version_not_installed.json", missing);
}

TEST(ContractAnswers, ProbeReports) {
  infra::probes::ProbeReport ok{
      "model_ok", std::string(ORTAVI_RELAY_ORIGIN) + "/v1/responses", 200, 812, kChecked, "pong", std::nullopt};
  check_success("provider_test.json", ok);
  // A timeout brings no HTTP status and no reply text, but the elapsed time is still reported,
  // along with an error inside a successful envelope.
  infra::probes::ProbeReport failed{"failed",
                                    "https://127.0.0.1:9/v1/chat/completions",
                                    std::nullopt,
                                    15000,
                                    kChecked,
                                    std::nullopt,
                                    err("PROBE_TIMEOUT", "请求超时；请检查代理、地址和服务商状态。", true)};
  check_success("provider_test_failed.json", failed);
}

TEST(ContractAnswers, ConfigFiles) {
  domain::Preview preview{
      "3d0f2c5e-1b7a-4e9c-9a41-2b8c6d7e0f13", "9f86d081", "model = \"gpt-5-codex\"\napi_key = \"••••\"\n", "toml", {}};
  check_success("config_read_preview.json", preview);

  // The file's key order is not kept: upper-case keys sort before lower-case ones.
  domain::ConfigDocument doc;
  doc.source_id = preview.source_id;
  doc.content_hash = "9f86d081";
  doc.path = "/Users/lin/.claude/settings.json";
  doc.format = "json";
  doc.schema_family = "claude_code";
  // The text goes out in the file's order (model, Env, list), while the parsed data comes out as
  // Env, list, model, with A before TOKEN inside Env.
  doc.text = "{\"model\":\"x\",\"Env\":{\"TOKEN\":\"s\",\"A\":1},\"list\":[{\"b\":1,\"a\":2}]}";
  doc.data = *json::parse_strict(doc.text);
  // Each path is a list of keys from the root; an array index is written as text, so the second
  // one means the value of "b" in the first element of "list".
  doc.sensitive_paths = {{"Env", "TOKEN"}, {"list", "0", "b"}};
  doc.read_at = kFetched;
  check_success("config_read_document.json", doc);
}

TEST(ContractAnswers, SettingsAndFlags) {
  check_success("settings_update.json", settings());
  check_success("diagnostics_export.json", true);
  check_success("workbuddy_download_url.json",
                std::string("https://download.workbuddy.example/workbuddy/saas/mac-arm64/WorkBuddy-2.3.1.dmg"));
  // A command without a result still has a data field, holding null.
  check_success("no_result.json", Nothing{});
  check_success("config_choose_source_cancelled.json", std::optional<domain::AgentSnapshot>{});
}

TEST(ContractAnswers, Profiles) {
  check_success("agent_profile.json", full_profile());
  check_success("agent_profile_failed.json", failed_profile());
  // Puts both samples in one list, showing that a failed profile stands beside a good one and does
  // not fail the whole answer.
  check_success("profiles_get.json", std::vector<profiles::AgentProfile>{full_profile(), failed_profile()});

  profiles::SiteDraft draft;
  // Text, number, true and null must each keep their JSON type on the way through the draft.
  draft.advanced =
      json::parse_strict(
          R"({"reasoning_effort":"high","context_window":200000,"disable_response_storage":true,"proxy":null})")
          ->get<json::Value::object_t>();
  draft.key = "sk-corvana-0123456789abcdef";
  draft.model = "gpt-5-codex";
  check_success("profile_read_draft.json", draft);

  profiles::ProfileDocument file{
      "/Users/lin/.codex/config.toml",
      "toml",
      "model = \"gpt-5-codex\"\n[model_providers.corvana]\nname = \"Corvana\"\n",
      *json::parse_strict(R"({"model_providers":{"corvana":{"name":"Corvana"}},"model":"gpt-5-codex"})"),
      {}};
  check_success("profile_documents.json", std::vector<profiles::ProfileDocument>{file});
}

TEST(ContractAnswers, Updates) {
  // The notes contain a line feed, which has to be escaped for the answer to stay on one line.
  check_success("app_check_update.json",
                update_commands::AppUpdate{"available", "0.1.4", "修复若干问题。\n- 更快的扫描"});
  check_success("app_check_update_current.json", update_commands::AppUpdate{"current", std::nullopt, std::nullopt});
  // The %2f in the address must come out as it went in, not decoded to a slash.
  check_success("agent_check_update.json",
                infra::updates::AgentUpdate{"0.46.0", "0.47.1", "available",
                                            "https://registry.example/@openai%2fcodex/latest", kChecked});
  check_success("agent_launch.json", infra::launch::LaunchReport{domain::AgentId::codex, "cli"});
}

// Reaches the error envelope in two ways, through failure() and through from() with a failed
// Result. The first id holds quotes, a backslash and a non-ASCII letter, so escaping is tested as
// well.
TEST(ContractAnswers, Failure) {
  // The gate echoes an id that is not a UUID byte for byte.
  check("failure_input_invalid.json", CommandResult<profiles::AgentProfile>::failure(
                                          "not-a-uuid \"quoted\" \\ é", err("INPUT_INVALID", "请求无效。", false)));
  // from() picks the envelope by what the Result holds, here an error.
  check("failure_profile_conflict.json",
        CommandResult<profiles::AgentProfile>::from(
            kId, Result<profiles::AgentProfile>(
                     err("PROFILE_CONFLICT", "本地配置或卡片已变化，请刷新后重新操作。未覆盖新的改动。", true))));
}

TEST(ContractAnswers, FailureHasNoDataAndSuccessNoError) {
  // The error side leaves the data field out altogether instead of writing null, so its mere
  // presence tells the window which kind of answer it has.
  std::string fail = CommandResult<bool>::failure("x", err("UPDATE_BUSY", "已有更新操作正在进行。", true)).body();
  EXPECT_EQ(fail.find("\"data\""), std::string::npos);
  std::string ok = CommandResult<Nothing>::success("x", {}).body();
  EXPECT_EQ(ok, R"({"ok":true,"requestId":"x","data":null})");
  EXPECT_EQ(
      from_status("y", Status(err("OPEN_BROWSER_FAILED", "无法打开浏览器，请稍后重试。", true))).body(),
      R"({"ok":false,"requestId":"y","error":{"code":"OPEN_BROWSER_FAILED","message":"无法打开浏览器，请稍后重试。","retryable":true}})");
}

// Progress messages are sent bare, without the ok and requestId envelope, so they are compared
// with to_text() directly and not through check().
TEST(ContractMessages, UpdateProgress) {
  struct Case {
    update_commands::UpdateProgress message;
    const char* text;
  };
  // The last case uses 18446744073709551615, the largest unsigned 64-bit value, which would lose
  // digits if it passed through a floating-point number.
  const Case cases[] = {
      {{"downloading", 1048576, 5242880}, R"({"stage":"downloading","downloaded":1048576,"total":5242880})"},
      {{"downloading", 0, std::nullopt}, R"({"stage":"downloading","downloaded":0,"total":null})"},
      {{"installing", 18446744073709551615ull, 18446744073709551615ull},
       R"({"stage":"installing","downloaded":18446744073709551615,"total":18446744073709551615})"},
  };
  for (const Case& c : cases) EXPECT_EQ(domain::to_text(c.message), c.text);
  std::string golden = ortavi_platform_testing::TempDir::read(ortavi_platform_testing::source_dir() / "tests" /
                                                              "contract" / "update_progress.json");
  // The golden file holds the first case alone. As check() is not involved, the update mode does
  // not rewrite it; a change of format has to be entered by hand.
  EXPECT_EQ(golden, std::string(cases[0].text) + "\n");
}

}  // namespace
}  // namespace ortavi_desktop
