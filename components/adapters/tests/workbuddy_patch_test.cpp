/*
 * Checks how relay entries are added to, replaced in and removed from a WorkBuddy model list,
 * which is either a bare array or an object with `models` and `availableModels`. `patch` produces
 * the new text with its change list, and `edit` applies such a list or undoes it. Change paths
 * name an entry by its id, not its index: `m1` in the array layout, `models` then `m1` in the
 * object layout. An entry counts as the relay's own only if its `ortavi` member is the boolean
 * true. The file is written whole, so the tests compare exact output or parsed data, not preserved
 * pieces of the input.
 */
#include "ortavi_adapters/workbuddy_patch.hpp"

#include <gtest/gtest.h>

#include "site_patch_test_support.hpp"

namespace ortavi_adapters::workbuddy {
namespace {

using patches::Path;
using testing::origin;
using testing::patched_and_checked;

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

// Binds the key and model so that patched_and_checked can run the same patch again on its own
// output.
testing::Patcher to(std::string model, std::string key = "sk-relay") {
  return [=](const std::string& text) { return patch(text, key, model); };
}

TEST(WorkBuddyPatch, ExactBytesOfTheArrayLayout) {
  const std::string text =
      "[ {\"url\": \"https://x.example\", \"id\": \"mine\", \"name\": \"Mine\", \"apiKey\": \"k1\"} ]";
  auto out = patched_and_checked(to("m1"), text, "json");
  // Members are sorted by name and indented by two spaces, and the text ends with a newline. The
  // space after `\xB7` also ends the hex escape, which would otherwise swallow any hex digits that
  // followed.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"apiKey\": \"k1\",\n"
      "    \"id\": \"mine\",\n"
      "    \"name\": \"Mine\",\n"
      "    \"url\": \"https://x.example\"\n"
      "  },\n"
      "  {\n"
      "    \"apiKey\": \"sk-relay\",\n"
      "    \"disabled\": false,\n"
      "    \"id\": \"m1\",\n"
      "    \"name\": \"Corvana \xC2\xB7 m1\",\n"
      "    \"ortavi\": true,\n"
      "    \"supportsToolCall\": true,\n"
      "    \"url\": \"" +
      origin() +
      "/v1/chat/completions\"\n"
      "  }\n"
      "]\n";
  EXPECT_EQ(out.text, expected);
  // The user's entry was laid out anew too, but its data is the same, so only the new entry is
  // listed.
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].path, (Path{"m1"}));
  EXPECT_FALSE(out.changes[0].before);
  EXPECT_TRUE(site(parse(out.text)).has_value());
}

TEST(WorkBuddyPatch, ObjectLayout) {
  auto created = patched_and_checked(to("m1"), R"({"availableModels":["x"],"other":1})", "json");
  ASSERT_EQ(created.changes.size(), 2u);
  // With no `models` member, the whole list is one change. Its undo removes the member again,
  // where a change at `models`, `m1` would leave an empty list behind.
  EXPECT_EQ(created.changes[0].path, (Path{"models"}));
  EXPECT_FALSE(created.changes[0].before);
  EXPECT_EQ(created.changes[1].path, (Path{"availableModels"}));
  auto d = parse(created.text);
  EXPECT_EQ(d["models"].size(), 1u);
  EXPECT_EQ(d["availableModels"], parse(R"(["x","m1"])"));
  EXPECT_EQ(d["other"], 1);

  // Here the list exists, so the change names just the entry, and `availableModels` already has
  // `m1` and needs none.
  auto listed = patched_and_checked(to("m1"), R"({"models":[],"availableModels":["m1"]})", "json");
  ASSERT_EQ(listed.changes.size(), 1u);
  EXPECT_EQ(listed.changes[0].path, (Path{"models", "m1"}));

  // The number 2 among the available models makes the patch refuse the file, although `m1` is
  // already listed.
  auto bad = patch(R"({"models":[],"availableModels":["m1",2]})", "k", "m1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "WORKBUDDY_CONFIG_INVALID");
}

TEST(WorkBuddyPatch, SwitchingModelsAndSwitchingAgain) {
  auto a = patch("[]", "k", "A");
  ASSERT_TRUE(a.ok());
  auto b = patched_and_checked(to("B", "k"), a->text, "json");
  // Entry A carries the relay's mark from the first patch, so choosing B removes it. The removal
  // is listed before the addition.
  ASSERT_EQ(b.changes.size(), 2u);
  EXPECT_EQ(b.changes[0].path, (Path{"A"}));
  EXPECT_FALSE(b.changes[0].after);
  EXPECT_EQ(b.changes[1].path, (Path{"B"}));

  // No change needed, but the file is still rewritten sorted and indented.
  const std::string unsorted = json::write(parse(b.text));
  auto again = patch(unsorted, "k", "B");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(again->text, b.text);
}

TEST(WorkBuddyPatch, TakeOverKeepsExtraMembers) {
  const std::string text =
      R"({"models":[{"id":"m1","name":"Mine","url":"https://x","apiKey":"old","maxTokens":8192,"disabled":true}]})";
  // The user's own entry has the id the relay needs. It is taken over as one change of the whole
  // entry: the relay's members overwrite theirs, `disabled` turns from true to false, and
  // `maxTokens` survives.
  auto out = patched_and_checked(to("m1"), text, "json");
  ASSERT_EQ(out.changes.size(), 1u);
  EXPECT_EQ(out.changes[0].path, (Path{"models", "m1"}));
  const json::Value entry = parse(out.text)["models"][0];
  EXPECT_EQ(entry["maxTokens"], 8192);
  EXPECT_EQ(entry["ortavi"], true);
  EXPECT_EQ(entry["disabled"], false);
  EXPECT_EQ(entry["apiKey"], "sk-relay");
}

TEST(WorkBuddyPatch, UnmarkedEntriesAreNeverRemoved) {
  // The string "yes" is not the mark, so `m1` counts as the user's and stays; `m3` has the real
  // mark and is removed.
  auto out = patched_and_checked(to("m2"), R"([{"id":"m1","ortavi":"yes"},{"id":"m3","ortavi":true}])", "json");
  std::vector<Path> paths = testing::paths(out.changes);
  EXPECT_EQ(paths, (std::vector<Path>{{"m3"}, {"m2"}}));
}

TEST(WorkBuddyEdit, UndoChecksAndAppendsRemovedEntries) {
  auto a = patch(R"([{"id":"A","ortavi":true,"url":"u"},{"id":"user"}])", "k", "B");
  ASSERT_TRUE(a.ok());
  // The patch turned `A, user` into `user, B`. The undo takes out B and appends A, giving `user,
  // A`: entries come back with their data but not at their old position.
  auto undone = edit(a->text, a->changes, true);
  ASSERT_TRUE(undone.ok()) << undone.error().display();
  auto ids = parse(*undone);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["id"], "user");
  EXPECT_EQ(ids[1]["id"], "A");

  json::Value edited = parse(a->text);
  for (auto& e : edited) {
    if (e["id"] == "B") e["apiKey"] = "changed";
  }
  // B no longer equals the value the change list recorded. The undo refuses, so that the later
  // edit is not thrown away.
  auto conflict = edit(json::write(edited), a->changes, true);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().code, "PROFILE_CONFLICT");
  EXPECT_EQ(conflict.error().message, "WorkBuddy 模型已被其他程序修改，原备份已保留。");
  EXPECT_TRUE(conflict.error().retryable);
}

TEST(WorkBuddyEdit, InvalidListsAndPaths) {
  // In turn: a repeated id, a `models` that is not a list, an empty id, a top level that is
  // neither array nor object, and an entry that is not an object.
  for (const char* text : {R"([{"id":"a"},{"id":"a"}])", R"({"models":"x"})", R"([{"id":""}])", R"("x")", R"([1])"}) {
    auto r = patch(text, "k", "m");
    ASSERT_FALSE(r.ok()) << text;
    // Only the scalar top level counts as a parse error. The std::string is needed because
    // comparing `text` with a literal would compare pointers.
    EXPECT_EQ(r.error().code, text == std::string(R"("x")") ? "CONFIG_PARSE_ERROR" : "WORKBUDDY_CONFIG_INVALID")
        << text;
  }
  // The path reaches into an entry that is not in the list, and the edit does not create one to
  // hold the member.
  patches::FieldChange deep{{"missing", "name"}, std::nullopt, json::Value("x")};
  EXPECT_EQ(edit("[]", {deep}, false).error().code, "WORKBUDDY_CONFIG_INVALID");
  // The change is addressed to `b`, but its value carries the id `a`, which the list already
  // holds.
  patches::FieldChange twice{{"b"}, std::nullopt, json::Value{{"id", "a"}}};
  EXPECT_EQ(edit(R"([{"id":"a"}])", {twice}, false).error().code, "WORKBUDDY_CONFIG_INVALID");
  // An empty path names no entry, so there is nothing to apply the value to.
  EXPECT_EQ(edit("[]", {patches::FieldChange{{}, std::nullopt, json::Value(1)}}, false).error().code,
            "WORKBUDDY_CONFIG_INVALID");
  // Byte-order marks and CRLF go: the file is written whole.
  auto plain = edit("\xEF\xBB\xBF[\r\n]\r\n", {}, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "[]\n");
}

}  // namespace
}  // namespace ortavi_adapters::workbuddy
