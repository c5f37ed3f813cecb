// Edits of realistic DeepSeek Harness files through the tree: records found
// by id, members set and removed level by level, only the touched lines
// differ and the edited text reads back as the expected value.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/yaml.hpp"
#include "yaml_impl.hpp"

namespace yaml = ortavi_platform::yaml;
namespace json = ortavi_platform::json;
using Status = ortavi_platform::yaml::Done;

namespace {

// Every edit here is also checked against a parse of the whole text.
[[maybe_unused]] const bool cross_checked = (ortavi_platform::yaml::detail::g_cross_check = true);

json::Value J(const char* text) { return json::parse_strict(text).value(); }

using Path = std::vector<std::string>;

// Mapping steps by key; an emptied mapping is removed from its parent.
Status map_set(yaml::Tree& t, yaml::Node m, Path path, const std::optional<json::Value>& v) {
  if (path.size() == 1) return v ? t.set(m, path[0], *v) : t.remove(m, path[0]);
  const std::string head = path.front();
  path.erase(path.begin());
  auto child = t.find(m, head);
  if (!child) {
    if (!v) return {};
    json::Value nested = *v;
    for (auto it = path.rbegin(); it != path.rend(); ++it) nested = json::Value{{*it, nested}};
    return t.set(m, head, nested);
  }
  if (t.kind(*child) != yaml::Kind::mapping)
    return ortavi_platform::Failure<yaml::Refusal>{yaml::Refusal::edit_refused, "not a mapping"};
  const yaml::Node c = *child;
  if (auto st = map_set(t, c, path, v); !st.ok()) return st;
  if (t.size(c) == 0) return t.remove(m, head);
  return {};
}

// A sequence root: the first step is a record id.
Status set_path(yaml::Tree& t, const Path& path, const std::optional<json::Value>& v) {
  const yaml::Node root = *t.root();
  if (t.kind(root) == yaml::Kind::mapping) return map_set(t, root, path, v);
  auto i = t.find_id(root, path[0]);
  if (path.size() == 1) {
    if (i) return v ? t.replace(t.item(root, *i), *v) : t.remove_item(root, *i);
    return v ? t.append(root, *v) : Status{};
  }
  if (!i) return ortavi_platform::Failure<yaml::Refusal>{yaml::Refusal::edit_refused, "no such record"};
  return map_set(t, t.item(root, *i), Path(path.begin() + 1, path.end()), v);
}

// The same change on the JSON reading.
void json_set(json::Value& doc, const Path& path, const std::optional<json::Value>& v) {
  json::Value* cur = &doc;
  std::vector<std::pair<json::Value*, std::string>> trail;
  for (std::size_t s = 0; s < path.size(); ++s) {
    const bool last = s + 1 == path.size();
    if (cur->is_array()) {
      auto it = std::find_if(cur->begin(), cur->end(), [&](const json::Value& e) {
        return e.is_object() && e.contains("id") && e["id"] == path[s];
      });
      if (last) {
        if (it != cur->end()) {
          if (v)
            *it = *v;
          else
            cur->erase(it);
        } else if (v) {
          cur->push_back(*v);
        }
        return;
      }
      cur = &*it;
      continue;
    }
    if (last) {
      if (v)
        (*cur)[path[s]] = *v;
      else
        cur->erase(path[s]);
      break;
    }
    if (!cur->contains(path[s])) {
      if (!v) return;
      (*cur)[path[s]] = json::Value::object();
    }
    trail.emplace_back(cur, path[s]);
    cur = &(*cur)[path[s]];
  }
  for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
    if ((*it->first)[it->second].empty()) it->first->erase(it->second);
  }
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Lines only in `a` and lines only in `b`, by longest common subsequence.
std::pair<std::vector<std::string>, std::vector<std::string>> diff(const std::string& a, const std::string& b) {
  const auto x = lines(a), y = lines(b);
  std::vector<std::vector<int>> l(x.size() + 1, std::vector<int>(y.size() + 1, 0));
  for (std::size_t i = x.size(); i-- > 0;) {
    for (std::size_t j = y.size(); j-- > 0;) {
      l[i][j] = x[i] == y[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    }
  }
  std::vector<std::string> gone, added;
  std::size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    if (i < x.size() && j < y.size() && x[i] == y[j]) {
      ++i, ++j;
    } else if (j < y.size() && (i == x.size() || l[i][j + 1] >= l[i + 1][j])) {
      added.push_back(y[j++]);
    } else {
      gone.push_back(x[i++]);
    }
  }
  return {gone, added};
}

struct Change {
  Path path;
  std::optional<json::Value> after;
};
using Changes = std::vector<Change>;

// Applies the changes to the text and to its JSON reading; both must agree.
std::string edit_both(const std::string& text, const std::vector<Change>& changes) {
  auto t = yaml::Tree::parse(text);
  EXPECT_TRUE(t.ok());
  json::Value want = yaml::read(text).value();
  for (const auto& c : changes) {
    auto st = set_path(*t, c.path, c.after);
    EXPECT_TRUE(st.ok()) << c.path.back() << ": " << (st.ok() ? "" : st.error().detail);
    json_set(want, c.path, c.after);
  }
  auto got = yaml::read(t->print());
  EXPECT_TRUE(got.ok());
  if (got.ok()) {
    EXPECT_TRUE(json::equal(*got, want)) << got->dump() << "\n" << want.dump();
  }
  return t->print();
}

const std::string kPatch = R"(# DeepSeek Harness: local patch over the cordis defaults.
# Records are matched by id; their order does not matter.

- id: llm-deepseek          # the provider
  disabled: true
  config:
    # where requests go
    baseURL: https://api.deepseek.com
    apiKeyEnv: DEEPSEEK_API_KEY
    timeoutMs: 60000        # the user's own setting
    models:
      - id: deepseek-chat
      - id: deepseek-reasoner

- id: agent-default-model
  config:
    provider: deepseek-official
    model: deepseek-chat

# keep the search tool quiet
- id: tool-search
  config: {enabled: false, limit: 5}
  notes: |
    literal text
      stays as it is
)";

const std::string kOrigin = ORTAVI_RELAY_ORIGIN;

TEST(YamlHarness, PatchTouchesOnlyItsEntries) {
  const std::vector<Change> forward = {
      {{"llm-deepseek", "config", "apiKeyEnv"}, json::Value("ORTAVI_DEEPSEEK_API_KEY")},
      {{"llm-deepseek", "config", "baseURL"}, json::Value(kOrigin)},
      {{"llm-deepseek", "config", "models"}, J(R"([{"id":"relay-model"}])")},
      {{"llm-deepseek", "disabled"}, json::Value(false)},
      {{"agent-default-model", "config", "model"}, json::Value("relay-model")},
  };
  const std::string out = edit_both(kPatch, forward);
  const auto [gone, added] = diff(kPatch, out);
  EXPECT_EQ(gone, (std::vector<std::string>{
                      "  disabled: true",
                      "    baseURL: https://api.deepseek.com",
                      "    apiKeyEnv: DEEPSEEK_API_KEY",
                      "    models:",
                      "      - id: deepseek-chat",
                      "      - id: deepseek-reasoner",
                      "    model: deepseek-chat",
                  }));
  EXPECT_EQ(added, (std::vector<std::string>{
                       "  disabled: false",
                       "    baseURL: \"" + kOrigin + "\"",
                       "    apiKeyEnv: \"ORTAVI_DEEPSEEK_API_KEY\"",
                       "    models: [{\"id\":\"relay-model\"}]",
                       "    model: \"relay-model\"",
                   }));

  // Undo: the earlier values go back; the file reads as it did.
  const json::Value original = yaml::read(kPatch).value();
  const std::vector<Change> back = {
      {{"agent-default-model", "config", "model"}, original[1]["config"]["model"]},
      {{"llm-deepseek", "disabled"}, original[0]["disabled"]},
      {{"llm-deepseek", "config", "models"}, original[0]["config"]["models"]},
      {{"llm-deepseek", "config", "baseURL"}, original[0]["config"]["baseURL"]},
      {{"llm-deepseek", "config", "apiKeyEnv"}, original[0]["config"]["apiKeyEnv"]},
  };
  const std::string undone = edit_both(out, back);
  EXPECT_TRUE(json::equal(yaml::read(undone).value(), original));
  EXPECT_NE(undone.find("# where requests go"), std::string::npos);
  EXPECT_NE(undone.find("timeoutMs: 60000        # the user's own setting"), std::string::npos);
}

TEST(YamlHarness, MissingRecordsAreAppendedAndRemovedAgain) {
  const json::Value llm = J((R"({"config":{"apiKeyEnv":"ORTAVI_DEEPSEEK_API_KEY","baseURL":")" + kOrigin +
                             R"(","models":[{"id":"m"}]},"id":"llm-deepseek"})")
                                .c_str());
  const json::Value agent = J(R"({"config":{"model":"m","provider":"deepseek-official"},"id":"agent-default-model"})");

  const std::string empty = edit_both("[]", Changes{{{"llm-deepseek"}, llm}, {{"agent-default-model"}, agent}});
  EXPECT_EQ(lines(empty).size(), 2u);
  EXPECT_EQ(edit_both(empty, Changes{{{"llm-deepseek"}, std::nullopt}, {{"agent-default-model"}, std::nullopt}}), "[]");

  // In the user's file the new records come last; the literal block stays.
  std::string text = kPatch;
  for (const char* id : {"llm-deepseek", "agent-default-model"}) {
    const std::string from = std::string("- id: ") + id;
    text.replace(text.find(from), from.size(), std::string("- id: user-") + id);
  }
  const std::string out = edit_both(text, Changes{{{"llm-deepseek"}, llm}, {{"agent-default-model"}, agent}});
  const auto [gone, added] = diff(text, out);
  EXPECT_TRUE(gone.empty());
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].rfind("- {\"config\":", 0), 0u);
  EXPECT_NE(out.find("  notes: |\n    literal text\n      stays as it is\n- {"), std::string::npos);
  EXPECT_EQ(edit_both(out, Changes{{{"agent-default-model"}, std::nullopt}, {{"llm-deepseek"}, std::nullopt}}), text);
}

TEST(YamlHarness, CreatedConfigGoesAgainWhenEmptied) {
  const std::string text = "- id: agent-default-model\n  disabled: false # on\n";
  const std::string out = edit_both(text, Changes{{{"agent-default-model", "config", "model"}, json::Value("m")}});
  EXPECT_EQ(out, text + "  config: {\"model\":\"m\"}\n");
  EXPECT_EQ(edit_both(out, Changes{{{"agent-default-model", "config", "model"}, std::nullopt}}), text);
}

const std::string kCredentials = R"(# Harness credential store (written by `harness login`)
version: 1
records:
  - name: deepseek
    ref: DEEPSEEK_API_KEY   # which key the provider uses
refs:
  DEEPSEEK_API_KEY: sk-user-own-key
)";

TEST(YamlHarness, CredentialsRefComesAndGoes) {
  const std::vector<Change> forward = {
      {{"version"}, J("1")},
      {{"refs", "ORTAVI_DEEPSEEK_API_KEY"}, json::Value("sk-relay-key")},
  };
  const std::string out = edit_both(kCredentials, forward);
  EXPECT_EQ(out, kCredentials + "  ORTAVI_DEEPSEEK_API_KEY: \"sk-relay-key\"\n");
  EXPECT_EQ(edit_both(out, Changes{{{"refs", "ORTAVI_DEEPSEEK_API_KEY"}, std::nullopt}}), kCredentials);

  // A missing file starts as "{}\n".
  const std::string fresh = edit_both("{}\n", forward);
  EXPECT_EQ(fresh, "version: 1\nrefs: {\"ORTAVI_DEEPSEEK_API_KEY\":\"sk-relay-key\"}\n");
  // Removing the one reference removes the emptied "refs" as well.
  EXPECT_EQ(edit_both(fresh, Changes{{{"refs", "ORTAVI_DEEPSEEK_API_KEY"}, std::nullopt}}), "version: 1\n");
}

TEST(YamlHarness, AnchoredConfigIsRefused) {
  const std::string text =
      "- id: llm-deepseek\n  config: &shared\n    baseURL: https://api.deepseek.com\n"
      "- id: llm-mirror\n  config: *shared\n";
  auto t = yaml::Tree::parse(text).value();
  for (const auto& path : {Path{"llm-deepseek", "config", "baseURL"}, Path{"llm-deepseek", "config", "models"},
                           Path{"llm-mirror", "config"}, Path{"llm-deepseek"}}) {
    auto st = set_path(t, path, json::Value("x"));
    EXPECT_FALSE(st.ok()) << path.back();
    EXPECT_EQ(t.print(), text);
  }
  // The records themselves can still be edited elsewhere.
  EXPECT_TRUE(set_path(t, {"llm-mirror", "disabled"}, json::Value(true)).ok());
}

}  // namespace
