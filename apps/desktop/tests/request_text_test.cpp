#include <gtest/gtest.h>

#include <string>

#include "ortavi_desktop/profile_commands.hpp"
#include "ortavi_domain/decode.hpp"

namespace ortavi_desktop {
namespace {

using namespace std::string_literals;

// The whole text is read: anything after the payload, a NUL byte included,
// refuses it.
TEST(RequestText, TextAfterThePayloadIsRefused) {
  using profile_commands::SwitchProfile;
  const std::string payload = R"({"agentId":"codex","revision":"r","kind":"site"})";
  ASSERT_TRUE(ortavi_domain::decode::read_text<SwitchProfile>(payload + " \n").ok());
  const std::string cases[] = {
      payload + "\0"s, payload + "\0{}"s, payload + " \0 x"s, payload + "x", payload + payload, "\0"s + payload,
  };
  for (const std::string& text : cases) {
    auto r = ortavi_domain::decode::read_text<SwitchProfile>(text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_EQ(r.error().code, "INPUT_INVALID");
  }
}

}  // namespace
}  // namespace ortavi_desktop
