// The layouts of real users' files that once lost text on the switch back,
// each a small fixture: the relay patch and its undo give the input back
// byte for byte, and what the patch adds stands where a person would put it.
#include <gtest/gtest.h>

#include <string>

#include "ortavi_adapters/config_reading.hpp"
#include "ortavi_adapters/documents.hpp"
#include "ortavi_adapters/patches.hpp"
#include "ortavi_adapters/site_patch.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace ortavi_adapters {
namespace {

using ortavi_domain::AgentId;
using ortavi_platform_testing::TempDir;

std::string fixture(const std::string& name) {
  return TempDir::read(ortavi_platform_testing::source_dir() / "components/adapters/tests/fixtures" / name);
}

// `undone` stays empty if the patch or the undo fails, so comparing it with a non-empty input
// fails as well.
struct Switch {
  patches::Patched patched;
  std::string undone;
};

// Patches `text` and undoes the change list straight from memory. Failures are reported with
// EXPECT and a partly filled result is returned, so the caller's later checks still run.
Switch switch_and_back(AgentId agent, const std::string& text, const std::string& format) {
  Switch out;
  auto patched = patches::site_patch_with_provider(agent, text, format, "sk-relay", "gpt-5", 1, "corva");
  EXPECT_TRUE(patched.ok()) << (patched.ok() ? "" : patched.error().display());
  if (!patched.ok()) return out;
  out.patched = *patched;
  // The undo asks edit_format for the format instead of using `format` directly: an OpenCode file
  // named as JSON may need the JSONC editor, as the trailing comma test shows.
  auto undone = patches::edit(patched->text, documents::edit_format(agent, format), patched->changes, true);
  EXPECT_TRUE(undone.ok()) << (undone.ok() ? "" : undone.error().display());
  if (undone.ok()) out.undone = *undone;
  return out;
}

TEST(UndoRegression, EveryFixtureComesBackInEveryLineEndForm) {
  struct Row {
    const char* file;
    AgentId agent;
    const char* format;
  };
  const Row rows[] = {
      {"regression/codex_comment_only_table.toml", AgentId::codex, "toml"},
      {"regression/codex_trailing_blank_line.toml", AgentId::codex, "toml"},
      {"regression/codex_banner_before_header.toml", AgentId::codex, "toml"},
      {"regression/opencode_trailing_comments.jsonc", AgentId::opencode, "jsonc"},
      {"regression/opencode_trailing_comma.json", AgentId::opencode, "json"},
      {"regression/claude_custom_headers.json", AgentId::claude_code, "json"},
      {"real/codex_documented_example.toml", AgentId::codex, "toml"},
      {"real/codex_banner_layout.toml", AgentId::codex, "toml"},
      {"real/codex_no_final_newline.toml", AgentId::codex, "toml"},
      {"real/opencode_user.json", AgentId::opencode, "json"},
      {"real/opencode_trailing_alternatives.jsonc", AgentId::opencode, "jsonc"},
      {"real/claude_settings_gateway.json", AgentId::claude_code, "json"},
  };
  for (const Row& row : rows) {
    const std::string lf = fixture(row.file);
    // Empty text would come back equal without testing the layout this row stands for.
    ASSERT_FALSE(lf.empty()) << row.file;
    std::string crlf;
    // Puts a CR before each LF, so `a\nb` becomes `a\r\nb`. This relies on fixtures being stored
    // with plain LF; a CR already there would be doubled.
    for (char c : lf) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    for (const std::string& text : {lf, crlf, "\xEF\xBB\xBF" + lf}) {
      SCOPED_TRACE(row.file);
      Switch s = switch_and_back(row.agent, text, row.format);
      // Without this check a patch that did nothing would pass the round trip.
      EXPECT_FALSE(s.patched.changes.empty());
      EXPECT_EQ(s.undone, text);
    }
  }
}

TEST(UndoRegression, CommentOnlyProviderTableStaysWithItsComments) {
  const std::string text = fixture("regression/codex_comment_only_table.toml");
  Switch s = switch_and_back(AgentId::codex, text, "toml");
  const std::string& out = s.patched.text;
  // The new provider follows the commented examples, inside their family.
  const auto examples = out.find("# base_url = \"http://localhost:8080/v1\"\n");
  // Searches for the header itself, so that mentions of the provider name elsewhere in the file do
  // not match.
  const auto ours = out.find("[model_providers.corva]");
  const auto profiles = out.find("[profiles]");
  ASSERT_NE(examples, std::string::npos);
  EXPECT_LT(examples, ours);
  // If the new table were missing, `ours` would be npos, the largest value, and this comparison
  // would fail.
  EXPECT_LT(ours, profiles);
  EXPECT_EQ(s.undone, text);
}

TEST(UndoRegression, NewTableGoesAboveTheBannerOfTheNextSection) {
  const std::string text = fixture("regression/codex_banner_before_header.toml");
  Switch s = switch_and_back(AgentId::codex, text, "toml");
  const std::string& out = s.patched.text;
  const auto local = out.find("name = \"Local\"");
  const auto ours = out.find("[model_providers.corva]");
  // For TOML a banner is just comment lines before a header. A table inserted directly above
  // `[profiles.work]` would cut the banner off from its section, so the new table has to come
  // before the banner's first line.
  const auto banner = out.find("# ==========\n# [PROFILES]");
  EXPECT_LT(local, ours);
  EXPECT_LT(ours, banner);
  // The closing rule, one blank line and the header must still follow each other with nothing in
  // between.
  EXPECT_NE(out.find("# ==========\n\n[profiles.work]"), std::string::npos) << out;
}

TEST(UndoRegression, OpenCodeJsonWithTrailingCommaIsEditedAsJsonc) {
  const std::string text = fixture("regression/opencode_trailing_comma.json");
  ASSERT_FALSE(patches::data(text, "json").ok());  // the strict reader refuses it
  EXPECT_TRUE(parse(AgentId::opencode, text, "json").ok());
  // The format passed is still "json"; the patch and the undo must each cope with the trailing
  // comma under that name.
  Switch s = switch_and_back(AgentId::opencode, text, "json");
  EXPECT_NE(s.patched.text.find("\"corvana\""), std::string::npos);
  EXPECT_EQ(s.undone, text);

  // A strict file stays strict JSON.
  const std::string strict = "{\n  \"theme\": \"dark\"\n}\n";
  // Tolerating trailing commas must not lead the patch to add one: the output has to pass the
  // strict reader again.
  Switch t = switch_and_back(AgentId::opencode, strict, "json");
  EXPECT_TRUE(patches::data(t.patched.text, "json").ok()) << t.patched.text;
  EXPECT_EQ(t.undone, strict);
}

TEST(UndoRegression, CustomHeadersLoseOnlyTheirCredentialLines) {
  struct Row {
    std::string headers;
    std::optional<std::string> left;  // none: the variable goes
  };
  // In the second row only the `Authorization` line goes, and the CRLF between the remaining two
  // lines is kept. In the third and fourth rows nothing but a credential was there, so the
  // variable is removed instead of being left as an empty string, even with a final newline.
  const Row rows[] = {
      {"x-portkey-api-key: pk-1\nx-portkey-provider: anthropic", "x-portkey-provider: anthropic"},
      {"X-Team: a\r\nAuthorization: Bearer b\r\nX-Trace: on", "X-Team: a\r\nX-Trace: on"},
      {"x-api-key: k", std::nullopt},
      {"x-gateway-token: t\n", std::nullopt},
      {"X-Team: a\nX-Trace: on", "X-Team: a\nX-Trace: on"},  // nothing to take out
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers);
    json::Value doc = {{"env", {{"ANTHROPIC_CUSTOM_HEADERS", row.headers}}}};
    // The line ends inside the header value become escapes in the JSON text, so they belong to the
    // value and not to the layout of the file.
    const std::string text = json::write(doc, true);
    Switch s = switch_and_back(AgentId::claude_code, text, "json");
    const patches::FieldChange* change = nullptr;
    for (const auto& c : s.patched.changes) {
      if (c.path == patches::Path{"env", "ANTHROPIC_CUSTOM_HEADERS"}) change = &c;
    }
    auto after = patches::data(s.patched.text, "json");
    ASSERT_TRUE(after.ok());
    const json::Value* now = patches::resolve(*after, {"env", "ANTHROPIC_CUSTOM_HEADERS"});
    // Equal texts mean there was no credential to remove. The patch still changes other members,
    // but it must list nothing for this one.
    if (row.left && *row.left == row.headers) {
      EXPECT_EQ(change, nullptr);
    } else {
      ASSERT_NE(change, nullptr);
      // `before` holds the full old value, credential lines included; the undo has no other source
      // for them.
      EXPECT_EQ(*change->before, json::Value(row.headers));
    }
    if (row.left) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(*now, json::Value(*row.left));
    } else {
      EXPECT_EQ(now, nullptr);
    }
    // A replaced value comes back in the writer's spelling. The bytes can still match here because
    // the input was produced by the same json::write.
    EXPECT_EQ(s.undone, text);
  }
}

}  // namespace
}  // namespace ortavi_adapters
