// A Codex-like configuration of about `size` bytes: the benchmark's input,
// and a case of the tests that compare the plain reading with the tree.
#pragma once

#include <cstddef>
#include <string>

namespace toml_test {

// The text depends on `size` alone, so repeated runs measure the same input. Whole blocks are
// added until the size is reached: the result may run past `size` by less than one block, and a
// `size` below the length of the opening lines, 0 included, gives those lines alone.
inline std::string codex_text(std::size_t size) {
  std::string s =
      "# Codex configuration\n"
      "model = \"gpt-5-codex\"  # default\n"
      "model_reasoning_effort = \"high\"\n"
      "approval_policy = \"on-request\"\n"
      "features.web_search_request = true\n\n";
  int i = 0;
  while (s.size() < size) {
    // The number goes into each table name of the block, because TOML refuses a table defined
    // twice. It also ties the profile to its provider: `model_provider` in block 3 is "prov3", the
    // name of a table further down the same block.
    std::string n = std::to_string(i++);
    s += "# project " + n + "\n";
    s += "[projects.\"/home/user/src/project-" + n + "\"]\n";
    s += "trust_level = \"trusted\"\n\n";
    s += "[profiles.p" + n + "]\n";
    s += "model = \"o3\"   # reasoning\n";
    s += "model_provider = \"prov" + n + "\"\n";
    s += "features = { web = true, compress = false }\n";
    s += "sandbox.mode = 'workspace-write'\n";
    s += "sandbox.network_access = false\n\n";
    s += "[model_providers.prov" + n + "]\n";
    s += "name = \"Provider " + n + "\"\n";
    s += "base_url = \"https://api.example.com/v1\"\n";
    s += "wire_api = \"responses\"\n";
    s += "request_max_retries = 4\n";
    s += "stream_idle_timeout_ms = 300_000\n";
    s += "query_params = { api-version = \"2025-04-01-preview\" }\n\n";
    s += "[model_providers.prov" + n + ".http_headers]\n";
    s += "\"X-Team\" = \"core\"\n";
    s += "Authorization = \"Bearer abc\\u0041\"\n\n";
    s += "[mcp_servers.docs" + n + "]\n";
    s += "command = \"npx\"\n";
    s += "args = [\n  \"-y\",  # yes\n  \"docs-server@1.2.3\",\n]\n";
    s += "startup_timeout_sec = 12.5\n";
    s += "updated = 2025-01-02T03:04:05Z\n\n";
  }
  return s;
}

}  // namespace toml_test
