// Round trip of the YAML tree: whatever parses prints back byte for byte,
// and an edit of the first document's root either is refused with the text
// untouched or reads back as the JSON reading changed at that one place.
// The plain reader gives what the tree reads: the same value or refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ortavi_platform/yaml.hpp"
#include "ortavi_platform_testing/tree_reading.hpp"
#include "ortavi_platform_testing/yaml_cross_check.hpp"

namespace yaml = ortavi_platform::yaml;
namespace json = ortavi_platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Edit, class Change>
void try_edit(const std::string& text, const std::vector<json::Value>& before, Edit edit, Change change) {
  auto t = yaml::Tree::parse(text);
  check(t.ok());
  if (!edit(*t).ok()) {
    check(t->print() == text);
    return;
  }
  auto after = yaml::read_all(t->print());
  check(after.ok());
  std::vector<json::Value> want = before;
  change(want[0]);
  check(after->size() == want.size());
  // NaN never equals itself; its text does.
  for (std::size_t i = 0; i < want.size(); ++i) {
    check(json::equal((*after)[i], want[i]) || (*after)[i].dump() == want[i].dump());
  }
}

// An insertion undone from a fresh parse by an exact removal gives the text
// back byte for byte.
void insert_and_undo(const std::string& text, bool sequence) {
  auto t = yaml::Tree::parse(text);
  check(t.ok());
  const yaml::Node root = *t->root();
  const auto st = sequence ? t->append(root, "fuzz item") : t->set(root, "fuzz key", "v");
  if (!st.ok()) return;
  auto u = yaml::Tree::parse(t->print());
  check(u.ok());
  const yaml::Node r = *u->root();
  const auto how = yaml::Tree::Removal::exact;
  const auto undo = sequence ? u->remove_item(r, u->size(r) - 1, how) : u->remove(r, "fuzz key", how);
  if (undo.ok()) check(u->print() == text);
}

// NaN never equals itself; its text does.
bool same(const json::Value& a, const json::Value& b) { return json::write(a) == json::write(b); }

void reads_as_the_tree(const std::string& text) {
  const auto want = ortavi_platform_testing::yaml_tree_read(text);
  const auto got = yaml::read(text);
  check(got.ok() == want.ok());
  check(want.ok() ? same(*got, *want) : got.kind() == want.kind());
  const auto want_all = ortavi_platform_testing::yaml_tree_read_all(text);
  const auto got_all = yaml::read_all(text);
  check(got_all.ok() == want_all.ok());
  if (!want_all.ok()) {
    check(got_all.kind() == want_all.kind());
    return;
  }
  check(got_all->size() == want_all->size());
  for (std::size_t i = 0; i < want_all->size(); ++i) check(same((*got_all)[i], (*want_all)[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ortavi_platform_testing::enable_yaml_cross_check();
  const std::string text(reinterpret_cast<const char*>(data), size);
  reads_as_the_tree(text);
  auto tree = yaml::Tree::parse(text);
  auto values = yaml::read_all(text);
  if (!tree.ok()) {
    check(!values.ok());
    return 0;
  }
  check(tree->print() == text);
  if (!values.ok() || values->empty() || !tree->root()) return 0;
  const yaml::Node root = *tree->root();
  const json::Value fresh = json::parse_strict(R"({"k":["v",1]})").value();
  const std::size_t n = tree->size(root);
  if (tree->kind(root) == yaml::Kind::mapping && tree->tag(root).empty()) {
    for (std::size_t i = 0; i < n && i < 4; ++i) {
      const yaml::Node key = tree->key(root, i);
      if (!tree->is_string(key)) continue;
      const std::string k(tree->scalar(key));
      try_edit(
          text, *values, [&](yaml::Tree& t) { return t.remove(root, k); }, [&](json::Value& v) { v.erase(k); });
      try_edit(
          text, *values, [&](yaml::Tree& t) { return t.set(root, k, fresh); }, [&](json::Value& v) { v[k] = fresh; });
    }
    try_edit(
        text, *values, [&](yaml::Tree& t) { return t.set(root, "fuzz key", fresh); },
        [&](json::Value& v) { v["fuzz key"] = fresh; });
    if (!values->front().contains("fuzz key")) insert_and_undo(text, false);
  } else if (tree->kind(root) == yaml::Kind::sequence && tree->tag(root).empty()) {
    for (std::size_t i = 0; i < n && i < 4; ++i) {
      try_edit(
          text, *values, [&](yaml::Tree& t) { return t.remove_item(root, i); }, [&](json::Value& v) { v.erase(i); });
      try_edit(
          text, *values, [&](yaml::Tree& t) { return t.replace(t.item(root, i), fresh); },
          [&](json::Value& v) { v[i] = fresh; });
    }
    try_edit(
        text, *values, [&](yaml::Tree& t) { return t.append(root, fresh); },
        [&](json::Value& v) { v.push_back(fresh); });
    insert_and_undo(text, true);
  }
  return 0;
}
