// The registry of the agents' configuration files: each file that can be
// read is registered under an opaque source id that stays the same for the
// whole run while its canonical path does, and can then be previewed
// (redacted), read in full or revealed, reads guarded by the content hash
// the caller saw. Never writes a file. Not thread-safe: the command layer
// calls it under the backend's lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ortavi_domain/records.hpp"
#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_infrastructure/guarded_read.hpp"
#include "ortavi_platform/result.hpp"
#include "ortavi_platform/time.hpp"

namespace ortavi_application {

using ortavi_domain::AgentId;
using ortavi_domain::AgentSnapshot;
using ortavi_domain::ConfigDocument;
using ortavi_domain::ConfigSource;
using ortavi_domain::Preview;
using ortavi_infrastructure::DiscoveryContext;
using ortavi_platform::Result;

// What the registry keeps of one registered file.
struct RegisteredSource {
  ortavi_infrastructure::AuthorizedDocument document;
  AgentId agent = AgentId::codex;
  std::string format;  // "toml", "json", "jsonc", "yaml" or "yml"
  std::string scope;   // "user" or "manual"
  std::string schema_family;
};

class ConfigService {
 public:
  // `clock` (null: the system clock) stamps the reads.
  explicit ConfigService(DiscoveryContext context, const ortavi_platform::time::Clock* clock = nullptr);

  // Every agent in AgentId order; never fails (failures are in the snapshots).
  std::vector<AgentSnapshot> scan();
  AgentSnapshot scan_agent(AgentId agent);

  // Registers one file (`manual`: the canonical path must be `path` itself).
  Result<ConfigSource> register_source(AgentId agent, const std::filesystem::path& path, std::string_view scope,
                                       bool manual);
  // Registers a file the user picked, adds it to the agent's manual sources
  // and answers the agent's new snapshot.
  Result<AgentSnapshot> choose_source(AgentId agent, const std::filesystem::path& path);
  // The registered file's canonical path, after checking it is still the
  // same file.
  Result<std::filesystem::path> source_path(std::string_view source_id);
  Result<Preview> preview(std::string_view source_id, std::string_view expected_content_hash);
  Result<ConfigDocument> document(std::string_view source_id, std::string_view expected_content_hash);

  const DiscoveryContext& context() const { return context_; }

 private:
  const RegisteredSource* find(std::string_view source_id) const;
  std::string id_for(AgentId agent, const std::filesystem::path& canonical) const;

  DiscoveryContext context_;
  const ortavi_platform::time::Clock* clock_;
  std::vector<std::pair<AgentId, std::filesystem::path>> manual_;
  std::map<std::string, RegisteredSource, std::less<>> sources_;
};

// The FORMAT_UNSUPPORTED error for an agent, naming the formats it accepts.
ortavi_platform::AppError format_unsupported(AgentId agent);

}  // namespace ortavi_application
