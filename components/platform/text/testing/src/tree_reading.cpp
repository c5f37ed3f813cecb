#include "ortavi_platform_testing/tree_reading.hpp"

#include <algorithm>

#include "jsonc_internal.hpp"
#include "yaml_impl.hpp"

namespace ortavi_platform_testing {

namespace json = ortavi_platform::json;
namespace jsonc = ortavi_platform::jsonc;
namespace yaml = ortavi_platform::yaml;

ortavi_platform::Outcome<std::optional<json::Value>, jsonc::Refusal> jsonc_tree_read(std::string_view text,
                                                                                     jsonc::Names names) {
  auto doc = jsonc::detail::parse_tree(text, names);
  if (!doc.ok()) return doc.failure();
  if (doc->root() == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(doc->root()->to_value());
}

namespace {

std::size_t alias_budget(std::string_view text) { return std::max<std::size_t>(text.size(), std::size_t{1} << 20); }

}  // namespace

yaml::Outcome<std::vector<json::Value>> yaml_tree_read_all(std::string_view text) {
  try {
    auto p = yaml::detail::parse_text(text);
    if (!p.ok()) return p.failure();
    std::vector<json::Value> out;
    for (const auto& d : p->docs) {
      if (d.root == yaml::detail::kNone) {
        out.emplace_back(nullptr);
        continue;
      }
      auto v = yaml::detail::to_json(*p, d.root, alias_budget(text));
      if (!v.ok()) return v.failure();
      out.push_back(std::move(*v));
    }
    return out;
  } catch (const std::exception&) {
    return yaml::detail::invalid_text();
  }
}

yaml::Outcome<json::Value> yaml_tree_read(std::string_view text) {
  try {
    auto p = yaml::detail::parse_text(text);
    if (!p.ok()) return p.failure();
    if (p->docs.empty() || p->docs[0].root == yaml::detail::kNone) return json::Value(nullptr);
    return yaml::detail::to_json(*p, p->docs[0].root, alias_budget(text));
  } catch (const std::exception&) {
    return yaml::detail::invalid_text();
  }
}

}  // namespace ortavi_platform_testing
