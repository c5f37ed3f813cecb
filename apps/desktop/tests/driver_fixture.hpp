// A driver over a fixture home and data directory, and the normalising of
// its answers for the golden files in tests/contract/driver/ (time fields,
// source ids, revisions and fixture paths).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver_process.hpp"
#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform_testing/process_fixtures.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"
#include "requests.hpp"

namespace ortavi_desktop::testing {

// One serve line calling `cmd` with `payload` from window `label`.
inline std::string call_line(const std::string& id, const std::string& cmd, const std::string& payload,
                             const std::string& label = "main") {
  return R"({"id":")" + id + R"(","label":")" + label + R"(","cmd":")" + cmd + R"(","args":)" + args_for(cmd, payload) +
         "}";
}

// The envelope bytes of an answer line, as the core wrote them.
inline std::string envelope(const std::string& line) {
  auto at = line.find(",\"answer\":");
  if (at == std::string::npos) return {};
  return line.substr(at + 10, line.size() - at - 11);
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every value of `"key":` (a string, or a number) replaced by `to`; only
// strings of `length` characters when given.
inline std::string replace_value(std::string text, const std::string& key, const std::string& to,
                                 std::size_t length = 0) {
  std::string marker = "\"" + key + "\":";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    std::size_t start = at + marker.size();
    std::size_t end = start;
    if (start < text.size() && text[start] == '"') {
      end = text.find('"', start + 1);
      if (end == std::string::npos) break;
      ++end;
      if (length && end - start - 2 != length) continue;
    } else {
      while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
      if (text.compare(start, end - start, "null") == 0) continue;
    }
    text.replace(start, end - start, to);
  }
  return text;
}

class DriverFixture : public ::testing::Test {
 protected:
  std::vector<std::string> base_args() {
    return {"--home", home_.path().string(), "--data",  (data_.path() / "app").string(),
            "--path", bin().string(),        "--clock", "2026-12-16T12:00:00Z"};
  }
  std::filesystem::path bin() const { return home_.path() / "bin"; }

  std::string normalise(std::string text) {
    text = replace_all(text, std::filesystem::canonical(home_.path()).string(), "@HOME@");
    text = replace_all(text, home_.path().string(), "@HOME@");
    text = replace_all(text, ORTAVI_RELAY_ORIGIN, "@RELAY_ORIGIN@");
    text = replace_all(text, server_origin_, "@SERVER@");
    for (const char* key : {"checkedAt", "readAt", "fetchedAt"}) text = replace_value(text, key, "\"@TIME@\"");
    text = replace_value(text, "sourceId", "\"@SOURCE_ID@\"");
    text = replace_value(text, "revision", "\"@REVISION@\"", 64);
    text = replace_value(text, "durationMs", "0");
    return text;
  }

  void golden(const std::string& name, const std::string& body) {
    auto path = ortavi_platform_testing::source_dir() / "tests" / "contract" / "driver" / (name + ".json");
    std::string text = normalise(body) + "\n";
    const char* update = std::getenv("ORTAVI_UPDATE_CONTRACT");
    if (update && std::string(update) == "1") {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(ortavi_platform_testing::TempDir::read(path), text) << name;
  }

  // Starts the driver in serve mode with `extra` options; waits for ready.
  std::unique_ptr<DriverProcess> serve(const std::vector<std::string>& extra = {}) {
    auto args = base_args();
    args.push_back("--serve");
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<DriverProcess>(args);
    EXPECT_TRUE(d->until("ready"));
    return d;
  }
  // One call through a serving driver; its envelope (null when none came).
  ortavi_platform::json::Value call(DriverProcess& d, const std::string& cmd, const std::string& payload) {
    std::string id = "c" + std::to_string(next_id_++);
    d.send(call_line(id, cmd, payload));
    auto answer = d.until("answer", id);
    EXPECT_TRUE(answer) << cmd;
    return answer ? (*answer)["answer"] : ortavi_platform::json::Value();
  }

  ortavi_platform_testing::TempDir home_;
  ortavi_platform_testing::TempDir data_;
  std::string server_origin_;
  int next_id_ = 0;
};

}  // namespace ortavi_desktop::testing
