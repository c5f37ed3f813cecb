// The in-place rewrite of a session file's first line, with power lost at
// each of its steps: the file holds the old header or the new one, whole,
// and the rest of the file is untouched.
#include <gtest/gtest.h>

#include "ortavi_infrastructure/codex_sessions.hpp"
#include "ortavi_platform_testing/power_loss_file_system.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace {

using ortavi_platform_testing::PowerLossFileSystem;
using ortavi_platform_testing::TempDir;
namespace sessions = ortavi_infrastructure::codex_sessions;

TEST(SessionHeaderRewrite, PowerLostAtEveryStepLeavesOneWholeHeader) {
  const std::string old_header = R"({"type":"session_meta","payload":{"id":"t1","model_provider":"openai"    }})"
                                 "\n";
  const std::string new_header = R"({"type":"session_meta","payload":{"id":"t1","model_provider":"corva"     }})"
                                 "\n";
  ASSERT_EQ(old_header.size(), new_header.size());
  const std::string rest = R"({"type":"event","n":1})"
                           "\n";
  bool finished = false;
  for (int cut = 1; !finished; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_LT(cut, 10);
    TempDir t;
    auto file = t.write("sessions/rollout.jsonl", old_header + rest);
    PowerLossFileSystem fs(t.path());
    fs.fail_from(cut);
    auto written = sessions::write_header(file, old_header, new_header, fs);
    finished = fs.changes() < cut;
    EXPECT_EQ(written.ok(), finished);
    fs.power_loss();
    const std::string now = TempDir::read(file);
    if (finished) {
      EXPECT_EQ(now, new_header + rest);
    } else {
      EXPECT_TRUE(now == old_header + rest || now == new_header + rest) << now;
    }
  }
}

}  // namespace
