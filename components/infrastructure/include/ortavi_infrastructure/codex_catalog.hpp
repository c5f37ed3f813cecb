// Codex's own list of models, the input of the Codex catalog builder: from
// Codex's model cache when that file is usable, else by running Codex once
// in a throw-away home ("codex debug models --bundled").
//
// Ask read_cached first and run read_with_timeout only when it yields
// nothing. Both read at most 2 MiB of Codex's output; the run is limited in
// time and its temporary home is removed however it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "ortavi_infrastructure/discovery.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_infrastructure::codex_catalog {

// Most bytes read of the cache and of each of Codex's output streams.
inline constexpr std::size_t kMaxBytes = 2097152;
// How long Codex may take to print its list.
inline constexpr std::chrono::milliseconds kRunLimit{15000};

// "CODEX_CATALOG_UNAVAILABLE" (retryable): every failure of read_with_timeout.
ortavi_platform::AppError failure();

// {"models": [...]} from "models_cache.json" beside Codex's first candidate
// configuration file: a regular file of at most 2 MiB whose "models" is a
// non-empty array of objects with distinct, non-blank "slug" strings.
// Nothing in every other case; never fails.
std::optional<ortavi_platform::json::Value> read_cached(const DiscoveryContext& context);

// Runs the Codex executable the snapshot finds with "debug", "models",
// "--bundled" in a fresh temporary directory (its HOME, USERPROFILE,
// CODEX_HOME and working directory) and answers its standard output parsed
// as JSON. Blocks the calling thread for at most `limit`; afterwards the
// child's process group is killed, the child reaped and the directory
// removed, on every path.
ortavi_platform::Result<ortavi_platform::json::Value> read_with_timeout(const DiscoveryContext& context,
                                                                        std::chrono::milliseconds limit = kRunLimit);

}  // namespace ortavi_infrastructure::codex_catalog
