// JSONC round trip: whatever parses prints back byte for byte, and edits
// print text that parses again to the edited value. The plain reader gives
// what the tree reads, value or refusal, under either rule for names.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/jsonc.hpp"
#include "ortavi_platform_testing/tree_reading.hpp"

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;

namespace {

// Trapping ends the process at once, which the fuzzer records as a crash, and unlike assert it
// still works when NDEBUG is defined.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Looks at this object's own members only, not at names inside nested values. An empty object
// counts as unique.
bool unique_names(const jsonc::Object& o) {
  std::set<std::string> seen;
  for (const auto* m : o.members()) {
    if (!seen.insert(m->name()).second) return false;
  }
  return true;
}

// The printed document parses and holds `expected`.
void reads_back(const jsonc::Document& doc, const json::Value& expected) {
  auto again = jsonc::read(doc.print());
  check(again.ok() && again->has_value());
  check(json::equal(**again, expected));
  // The edited tree is compared as well as its printed text, so an edit that changes one but not
  // the other is caught.
  check(json::equal(doc.root()->to_value(), expected));
}

void reads_as_the_tree(std::string_view text, jsonc::Names names) {
  const auto want = ortavi_platform_testing::jsonc_tree_read(text, names);
  const auto got = jsonc::read(text, names);
  check(got.ok() == want.ok());
  if (!want.ok()) {
    // Refusals need only agree in kind; their message text is not compared.
    check(got.kind() == want.kind());
    return;
  }
  check(got->has_value() == want->has_value());
  // Comparing written text also catches differences in spelling that json::equal might accept.
  if (want->has_value()) check(json::write(**got) == json::write(**want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  reads_as_the_tree(text, jsonc::Names::any);
  reads_as_the_tree(text, jsonc::Names::unique);
  auto parsed = jsonc::Document::parse(text);
  if (!parsed.ok()) return 0;
  jsonc::Document doc = std::move(parsed).value();
  check(doc.print() == text);
  jsonc::Object* root = doc.root_object();
  if (root == nullptr) {
    // A root that is not an object gets no edits, but its conversion is still run so that a crash
    // there shows.
    if (doc.root() != nullptr) (void)doc.root()->to_value();
    return 0;
  }
  // A plain model of the document: each edit below is repeated on it, and the two must agree
  // afterwards.
  json::Value expected = root->to_value();

  const json::Value added = json::Value::parse(R"({"b": [1, "s\n", {}], "a": {"x": null}})");
  if (root->append("fuzz", added).ok()) {
    expected["fuzz"] = added;
    reads_back(doc, expected);
  }
  auto members = root->members();
  if (!members.empty()) {
    jsonc::Member* last = members.back();
    const std::string name = last->name();
    if (last->set_value(json::Value::parse("[true, {\"k\": 2.5}]")).ok()) {
      expected[name] = json::Value::parse("[true, {\"k\": 2.5}]");
      reads_back(doc, expected);
    }
  }
  for (auto* m : root->members()) {
    jsonc::Object* inner = m->value().as_object();
    if (inner == nullptr) continue;
    // The model holds one value per name, so a repeated name would make it unclear which member an
    // edit touched.
    if (unique_names(*root) && unique_names(*inner) && inner->find("k") == nullptr) {
      const std::string name = m->name();
      if (inner->append("k", json::Value("v")).ok()) {
        expected[name]["k"] = "v";
        reads_back(doc, expected);
      }
      auto inner_members = inner->members();
      // The name is copied because the member is gone by the time the model erases it. From {"x":
      // 1}, the append gives x and k, and removing x leaves {"k": "v"}.
      const std::string first = inner_members.front()->name();
      inner_members.front()->remove();
      expected[name].erase(first);
      reads_back(doc, expected);
    }
    break;
  }
  // With {"a": 1, "a": 2}, removing the first member leaves the second, while the model would lose
  // the name altogether.
  if (unique_names(*root)) {
    while (!root->members().empty()) {
      // The list is fetched anew each round because the removal changes it; the last round checks
      // the emptied object.
      jsonc::Member* first = root->members().front();
      expected.erase(first->name());
      first->remove();
      reads_back(doc, expected);
    }
  }
  return 0;
}
