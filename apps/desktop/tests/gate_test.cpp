// The dispatcher and the request gate.
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace ortavi_desktop::testing {
namespace {

// Adds nothing to AppFixture. It gives these tests a suite name of their own, because TEST_F names
// the suite after the class.
class GateTest : public AppFixture {};

// Only the form of the id counts. Hyphenated, plain, braced and urn:uuid spellings pass in either
// letter case, and so does the all-zero id, while a leading space or one missing digit fails.
TEST_F(GateTest, RequestIdMustReadAsAUuid) {
  start();
  struct Case {
    std::string id;
    bool passes;
  } cases[] = {
      {"7d444840-9dc0-11d1-b245-5ffdce74fad2", true},
      {"7D444840-9DC0-11D1-B245-5FFDCE74FAD2", true},
      {"7d4448409dc011d1b2455ffdce74fad2", true},
      {"{7d444840-9dc0-11d1-b245-5ffdce74fad2}", true},
      {"urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"not-a-uuid", false},
      {" 7d444840-9dc0-11d1-b245-5ffdce74fad2", false},
      {"7d444840-9dc0-11d1-b245-5ffdce74fad", false},
  };
  for (const auto& c : cases) {
    auto r = app_->call("main", "site_get_status", request("{}", c.id));
    ASSERT_TRUE(r);
    // A bad id is still answered inside an envelope. The rejected kind is for arguments that do
    // not decode at all.
    ASSERT_EQ(r->kind, Reply::Kind::answer) << r->text;
    if (c.passes) {
      EXPECT_EQ(parsed(*r)["ok"], true) << c.id;
    } else {
      // The refused id is echoed back, so it goes through the JSON writer to be quoted and escaped
      // as in the answer.
      std::string id_json = ortavi_platform::json::write(ortavi_platform::json::Value(c.id));
      EXPECT_EQ(r->text, R"({"ok":false,"requestId":)" + id_json +
                             R"(,"error":{"code":"INPUT_INVALID","message":"请求无效。","retryable":false}})")
          << c.id;
    }
  }
}

TEST_F(GateTest, OtherWindowsAnswerInvalidAndStrangersAreRejected) {
  auto env = make_env();
  // Both labels are known windows, but only main may run the command. A known window gets an error
  // in the envelope, while popup, missing from this list, gets a bare rejection.
  env.windows = {"main", "about"};
  start(std::move(env));
  auto other = call("agents_scan", "{}", "about");
  ASSERT_EQ(other.kind, Reply::Kind::answer);
  EXPECT_EQ(parsed(other)["error"]["code"], "INPUT_INVALID");
  auto stranger = call("agents_scan", "{}", "popup");
  EXPECT_EQ(stranger.kind, Reply::Kind::rejected);
  // Neither scanned: the cached snapshots are still the placeholders.
  auto boot = data("app_bootstrap");
  EXPECT_EQ(boot["agents"][0]["configStatus"], "not_scanned");
}

TEST_F(GateTest, ArgumentsThatDoNotDecodeAreRejectedWithoutEnvelope) {
  start();
  // Inserts rest before the last character, the closing brace of the arguments, so onProgress sits
  // beside "request" and not inside it. rest must therefore start with a comma or be empty.
  auto install = [](std::string_view rest) {
    std::string args = request(R"({"version":"0.2.0"})");
    args.insert(args.size() - 1, rest);
    return args;
  };
  const std::pair<std::string, std::string> bad[] = {
      {"site_get_status", R"({"request":{"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","payload":{},"extra":1}})"},
      {"site_get_status", R"({"request":{"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}})"},
      {"site_get_status",
       R"({"request":{"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","requestId":"x","payload":{}}})"},
      {"site_get_status", R"({"request":{"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","payload":{"x":1}}})"},
      {"site_get_status", R"({})"},
      {"site_get_status", R"(not json)"},
      // The install needs its progress channel, as the shell hands it over.
      {"app_install_update", install("")},
      {"app_install_update", install(R"(,"onProgress":null)")},
      {"app_install_update", install(R"(,"onProgress":1)")},
      {"app_install_update", install(R"(,"onProgress":"__CHANNEL__:1")")},
      {"app_install_update", install(R"(,"onProgress":{})")},
      {"app_install_update", install(R"(,"onProgress":{"__ortaviChannel":0})")},
      {"app_install_update", install(R"(,"onProgress":{"__ortaviChannel":-1})")},
      {"app_install_update", install(R"(,"onProgress":{"__ortaviChannel":1.5})")},
      {"app_install_update", install(R"(,"onProgress":{"__ortaviChannel":"1"})")},
      {"app_install_update", install(R"(,"onProgress":{"__ortaviChannel":1,"x":2})")},
      {"app_install_update", install(R"(,"onProgress":[1])")},
      // A bad request id with no channel: still refused before the gate.
      {"app_install_update", request(R"({"version":"0.2.0"})", "nope")},
  };
  // Each pair runs with a progress callback that counts its calls. A count of zero shows that the
  // install was refused before it reported anything.
  for (const auto& [command, args] : bad) {
    int messages = 0;
    auto r = app_->call("main", command, args, [&](std::string_view) {
      ++messages;
      return true;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Reply::Kind::rejected) << args;
    EXPECT_EQ(messages, 0) << args;
  }
  // With its channel the install runs and answers in the envelope.
  auto ran = app_->call("main", "app_install_update", install(R"(,"onProgress":{"__ortaviChannel":1})"));
  ASSERT_EQ(ran->kind, Reply::Kind::answer) << ran->text;
  EXPECT_EQ(parsed(*ran)["error"]["code"], "UPDATE_FAILED");
  // 2^64 is one more than an unsigned 64-bit integer can hold, so decoding fails and no envelope
  // is made. The value one lower does decode.
  auto big = app_->call("main", "site_refresh_balance", request(R"({"expectedGeneration":18446744073709551616})"));
  EXPECT_EQ(big->kind, Reply::Kind::rejected);
  auto negative = app_->call("main", "site_refresh_balance", request(R"({"expectedGeneration":-1})"));
  EXPECT_EQ(negative->kind, Reply::Kind::rejected);
}

TEST_F(GateTest, DispatchIsByExactName) {
  start();
  // Pins the range of name lengths, with 21 as a gap inside it. The 21-byte name below thus tries
  // a length that no command has.
  for (std::string_view name : kCommandNames) {
    EXPECT_GE(name.size(), 11u);
    EXPECT_LE(name.size(), 22u);
    EXPECT_NE(name.size(), 21u);
  }
  // True when dispatch turns the name down. The callback records a failure if it is run, so an
  // unknown name must not produce a reply either.
  auto none = [&](std::string_view name) {
    return !app_->dispatch("main", name, request("{}"), [](Reply) { ADD_FAILURE() << "answered"; });
  };
  // Has the same length as app_bootstrap and differs in one letter's case, so matching on length
  // or ignoring case would let it through.
  EXPECT_TRUE(none("App_bootstrap"));
  EXPECT_TRUE(none("APP_BOOTSTRAP"));
  EXPECT_TRUE(none("agents_scan_agents_sc"));  // 21 bytes
  EXPECT_TRUE(none("profile_savee"));
  EXPECT_TRUE(none(""));
  // Names of one length reach their own command: a note payload is not a save payload.
  auto note_as_save =
      app_->call("main", "profile_save", request(R"({"agentId":"codex","revision":"r","kind":"site","note":"n"})"));
  // profile_save and profile_note are both 12 bytes long. The payload has a note's fields, so a
  // rejection shows that the save command's own decoder read it.
  EXPECT_EQ(note_as_save->kind, Reply::Kind::rejected);
}

TEST_F(GateTest, CommandWithoutResultAnswersNullData) {
  start();
  auto r = call("web_link_open", R"({"url":"https://example.com/a?b=1#c"})");
  // The data key stays present as null when a command has no result, so callers see the same
  // envelope shape.
  EXPECT_EQ(r.text, std::string(R"({"ok":true,"requestId":")") + kId + R"(","data":null})");
  // Comparing the whole list shows that the link was opened exactly once, with its query and
  // fragment unchanged.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://example.com/a?b=1#c"});
}

}  // namespace
}  // namespace ortavi_desktop::testing
