/*
 * Exercises field changes as plain data, before any file text is edited: each change holds a path,
 * the value before and the value after, with an absent optional meaning that the member does not
 * exist. The tests cover writing changes to their stored JSON form and reading them back, finding
 * a path in a document, checking that an undo still fits the current document, and applying
 * changes in either direction. Undo depends on the check coming first, because applying backwards
 * writes the earlier values without comparing anything in these cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "change_list_check.hpp"
#include "ortavi_adapters/patches.hpp"

namespace ortavi_adapters::patches {
namespace {

json::Value j(const char* text) { return json::Value::parse(text); }

TEST(StoredForm, KeysInOrderAndAbsentAsNull) {
  const FieldChange change{{"env", "ANTHROPIC_MODEL"}, std::nullopt, json::Value("m")};
  // The exact text is compared, so the members must be written as path, before, after, not
  // alphabetically. Keys inside a value are sorted, as the nested case below shows, and 1.0 keeps
  // its fraction.
  EXPECT_EQ(json::write(stored(change)), R"({"path":["env","ANTHROPIC_MODEL"],"before":null,"after":"m"})");
  const FieldChange nested{{"b"}, j(R"({"z": 1, "a": [1.0, 2]})"), std::nullopt};
  EXPECT_EQ(json::write(stored(std::vector<FieldChange>{nested})),
            R"([{"path":["b"],"before":{"a":[1.0,2],"z":1},"after":null}])");
}

TEST(StoredForm, RoundTripLosesOnlyAStoredNull) {
  const std::vector<FieldChange> changes = {
      {{"a"}, json::Value(nullptr), json::Value(1)},
      {{"b", "c"}, j("[1, 2.5, \"x\"]"), std::nullopt},
      {{"d"}, std::nullopt, j(R"({"k": false})")},
  };
  const std::string text = json::write(stored(changes));
  // Absent and null are both written as null, so the reader cannot tell them apart and picks
  // absent. That is why only the first change comes back altered.
  auto read = list_from_stored(*json::parse_strict(text));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  // The JSON null that stood at "a" reads back as absent.
  EXPECT_FALSE((*read)[0].before.has_value());
  EXPECT_EQ((*read)[0].after, json::Value(1));
  EXPECT_EQ((*read)[1], changes[1]);
  EXPECT_EQ((*read)[2], changes[2]);
}

TEST(StoredForm, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An object needs a "path" array made up of strings; the other members may be missing or
  // unknown. An array stands for path, before and after by position and must have exactly three
  // items. An empty path can be read here, although applying it fails.
  for (const Case& c : std::vector<Case>{
           {R"({"path": ["a"]})", true},
           {R"({"path": ["a"], "before": 1, "extra": true})", true},
           {R"({"path": []})", true},
           {R"(["a", 1])", false},
           {R"([["a"], 1, 2])", true},
           {R"([["a"], 1])", false},
           {R"([["a"], 1, 2, 3])", false},
           {R"({"before": 1, "after": 2})", false},
           {R"({"path": "a"})", false},
           {R"({"path": ["a", 1]})", false},
           {R"("a")", false},
       }) {
    auto r = from_stored(j(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "BACKUP_INVALID");
    }
  }
  auto seq = from_stored(j(R"([["x", "y"], null, {"k": 1}])"));
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->path, (Path{"x", "y"}));
  EXPECT_FALSE(seq->before.has_value());
  EXPECT_EQ(seq->after, j(R"({"k": 1})"));
  // Repeated keys never get this far: the strict reader refuses the text.
  EXPECT_FALSE(json::parse_strict(R"({"path": ["a"], "path": ["b"]})").ok());
  EXPECT_FALSE(list_from_stored(j("{}")).ok());
}

TEST(Resolve, ObjectsByNameArraysById) {
  // Array items are matched by a string id. For "5" the item with the number 5 and the bare string
  // are passed over, and the first of the two matching items wins.
  const json::Value doc = j(R"({"records": [{"id": 5, "v": "num"}, "x", {"id": "5", "v": "first"},
                                            {"id": "5", "v": "second"}], "s": "text", "n": null})");
  ASSERT_NE(resolve(doc, {"records", "5", "v"}), nullptr);
  EXPECT_EQ(*resolve(doc, {"records", "5", "v"}), "first");
  EXPECT_EQ(resolve(doc, {"records", "6"}), nullptr);
  EXPECT_EQ(resolve(doc, {"s", "x"}), nullptr);
  // A position is not an address: "0" finds nothing because no item has that id.
  EXPECT_EQ(resolve(doc, {"records", "0"}), nullptr);
  // A member holding null is present, so the result is a pointer to null and not a null pointer.
  ASSERT_NE(resolve(doc, {"n"}), nullptr);
  EXPECT_TRUE(resolve(doc, {"n"})->is_null());
}

TEST(CheckUndo, Table) {
  const json::Value doc = j(R"({"a": 1, "f": 1.0, "n": null, "o": {"k": "v"}})");
  struct Case {
    const char* name;
    FieldChange change;
    bool passes;
  };
  // Undo is allowed when the document still holds exactly what the change left behind, its after
  // value. An absent after requires the path to be missing, so a null added there conflicts. In
  // the last row "k" holds a string, which has no members, so the path below it counts as missing.
  const std::vector<Case> cases = {
      {"after equal", {{"a"}, std::nullopt, json::Value(1)}, true},
      {"after differs", {{"a"}, std::nullopt, json::Value(2)}, false},
      {"1 rewritten as 1.0", {{"f"}, std::nullopt, json::Value(1)}, false},
      {"removed since", {{"gone"}, std::nullopt, json::Value(1)}, false},
      {"absent still absent", {{"gone"}, json::Value(1), std::nullopt}, true},
      {"added since, even null", {{"n"}, std::nullopt, std::nullopt}, false},
      {"nested equal", {{"o", "k"}, std::nullopt, json::Value("v")}, true},
      {"object regardless of order", {{"o"}, std::nullopt, j(R"({"k": "v"})")}, true},
      {"through a string", {{"o", "k", "x"}, std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    Status s = check_undo(doc, {c.change});
    EXPECT_EQ(s.ok(), c.passes) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, "PROFILE_CONFLICT");
      EXPECT_TRUE(s.error().retryable);
      EXPECT_EQ(s.error().message, "调用配置已被其他程序修改，请先查看当前原文。已保留原备份，没有覆盖这些改动。");
    }
  }
}

TEST(ApplyToValue, CreatesAndPrunesLikeTheEditors) {
  // The final argument picks the direction: false writes after, true writes before.
  auto r = apply_to_value(j("{}"), {{{"env", "M"}, std::nullopt, json::Value("x")}}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, j(R"({"env": {"M": "x"}})"));
  // The absent before removes "M", which leaves "env" empty, and the emptied parent goes with it.
  // Without that step an undo would leave {"env": {}} behind.
  auto back = apply_to_value(*r, {{{"env", "M"}, std::nullopt, json::Value("x")}}, true);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, j("{}"));
  // An empty object on the way is removed even when the member was not there.
  auto empty = apply_to_value(j(R"({"env": {}, "k": 1})"), {{{"env", "M"}, std::nullopt, std::nullopt}}, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, j(R"({"k": 1})"));
  // Nothing is created for a removal.
  auto nothing = apply_to_value(j("{}"), {{{"a", "b"}, std::nullopt, std::nullopt}}, false);
  EXPECT_EQ(*nothing, j("{}"));
  auto through_string = apply_to_value(j(R"({"env": "x"})"), {{{"env", "M"}, std::nullopt, std::nullopt}}, false);
  ASSERT_FALSE(through_string.ok());
  EXPECT_EQ(through_string.error().code, "CONFIG_WRITE_UNSUPPORTED");
  // A sequence root: items by id, appended when missing.
  auto seq = apply_to_value(j(R"([{"id": "a", "v": 1}, {"id": "b"}])"),
                            {{{"a", "v"}, std::nullopt, json::Value(2)},
                             {{"b"}, std::nullopt, std::nullopt},
                             {{"c"}, std::nullopt, j(R"({"id": "c"})")}},
                            false);
  // The changes set v of item "a" to 2, remove item "b", and append "c" because no item has that
  // id.
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, j(R"([{"id": "a", "v": 2}, {"id": "c"}])"));
  // A missing array item is not created on the way to a deeper member, unlike a missing object. An
  // empty path, next, names no member and is refused too.
  EXPECT_FALSE(apply_to_value(j("[]"), {{{"x", "y"}, std::nullopt, json::Value(1)}}, false).ok());
  EXPECT_FALSE(apply_to_value(j("{}"), {{{}, std::nullopt, json::Value(1)}}, false).ok());
}

TEST(IndependentPaths, FindsRepeatsAndPrefixes) {
  using ortavi_adapters::testing::independent_paths;
  // Segments are compared whole, so "ab" does not lie below "a". The lines after this one show
  // that a prefix is found in either order and that a repeat counts as well.
  EXPECT_TRUE(independent_paths({{{"a", "b"}, {}, {}}, {{"a", "c"}, {}, {}}, {{"ab"}, {}, {}}}));
  EXPECT_FALSE(independent_paths({{{"a"}, {}, {}}, {{"a", "b"}, {}, {}}}));
  EXPECT_FALSE(independent_paths({{{"a", "b"}, {}, {}}, {{"a"}, {}, {}}}));
  EXPECT_FALSE(independent_paths({{{"x"}, {}, {}}, {{"x"}, {}, {}}}));
}

}  // namespace
}  // namespace ortavi_adapters::patches
