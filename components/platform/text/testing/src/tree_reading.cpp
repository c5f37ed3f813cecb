/*
 * Reads a text by way of its lossless tree, using the internal headers: the JSONC text is parsed
 * and its root converted here, while both YAML readings are passed on to the YAML code.
 */
#include "ortavi_platform_testing/tree_reading.hpp"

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
  // An accepted text without a root, such as one holding just comments, is a success with no
  // value, not a refusal.
  if (doc->root() == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(doc->root()->to_value());
}

yaml::Outcome<std::vector<json::Value>> yaml_tree_read_all(std::string_view text) {
  return yaml::detail::tree_read_all(text);
}

yaml::Outcome<json::Value> yaml_tree_read(std::string_view text) { return yaml::detail::tree_read(text); }

}  // namespace ortavi_platform_testing
