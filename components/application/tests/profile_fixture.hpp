// A fixture home with every agent installed and a profile service over a
// temporary profile directory, its relay keys in an in-memory keychain.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "home_layout.hpp"
#include "ortavi_application/profile_service.hpp"
#include "ortavi_build/relay_origin.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/time.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace profile_test {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
using ortavi_application::profiles::AgentId;
using ortavi_application::profiles::AgentProfile;
using ortavi_application::profiles::ProfileKind;
using ortavi_application::profiles::ProfileService;
using ortavi_application::profiles::ProfileServiceOptions;
using ortavi_platform::AppError;

// save() stores this unless given another, and tests search the agents' files for it to see
// whether relay settings were written.
inline const char* kKey = "sk-relay-0123456789abcdef";
// Joined by literal concatenation, so ORTAVI_RELAY_ORIGIN has to stay a macro that expands to a
// string literal.
inline const char* kRelayV1 = ORTAVI_RELAY_ORIGIN "/v1";

inline json::Value codex_models() {
  return json::parse_strict(R"({"models":[{"slug":"gpt-6-astra"},{"slug":"gpt-5"}]})").value();
}

// Every agent counts as installed.
inline ortavi_domain::Executable installed(AgentId) {
  return ortavi_domain::Executable{ortavi_domain::ExecutableStatus::found, "/bin/true", "1.0.0"};
}

// Users' files with a BOM, CRLF line breaks and comments, as fixture homes
// hold them.
inline const std::string kCodexConfig =
    "\xEF\xBB\xBF# my settings\r\nmodel = \"o3\"  # keep\r\n\r\n[projects.\"/w\"]\r\ntrust_level = \"trusted\"\r\n";
inline const std::string kClaudeSettings =
    "\xEF\xBB\xBF{\r\n  \"theme\": \"dark\",\r\n  \"env\": {\r\n    \"FOO\": \"1\"\r\n  }\r\n}\r\n";
// LF only and no BOM, unlike the two above. A strict JSON parser would stop at the comments and at
// the comma before the closing brace, and the URL holds a `//` that starts no comment.
inline const std::string kOpenCodeJsonc =
    "// mine\n{\n  \"$schema\": \"https://opencode.ai/config.json\", // schema\n  \"theme\": \"x\",\n}\n";

// Every file under a directory, by path relative to it, with its bytes
// (directory links followed, as a dotfiles tree links them in).
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map; the iterator's constructor would throw.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    // Under a root of `home`, `home/.claude/settings.json` gets the key `.claude/settings.json`.
    // Directories get no entry, so comparing two trees doesn't show an empty directory left
    // behind, nor a changed permission.
    if (e.is_regular_file())
      out[e.path().lexically_relative(root).string()] = ortavi_platform_testing::TempDir::read(e.path());
  }
  return out;
}

// Tests work through get(), save() and switch_to(), which use the service built in the
// constructor. A further service from make_service() shares the same home, profile directory and
// clock, and so stands for a later start of the application. It holds pointers into the fixture
// and must not outlive it.
class Fixture {
 public:
  explicit Fixture(ortavi_infrastructure::DiscoveryContext::Variables vars = {},
                   home_layout::Layout layout = home_layout::Layout::plain)
      : vars_(std::move(vars)) {
    const std::string err = home_layout::lay_out(tmp.path(), home(), layout);
    // Not an ASSERT, which returns from the function and so can't be used in a constructor; a
    // failed layout is reported and the test goes on.
    EXPECT_EQ(err, "");
    service_ = make_service();
  }

  std::unique_ptr<ProfileService> make_service() {
    // Designated initializers have to follow the order in which the options are declared. `fs` and
    // `kc` are read here, at the call, so setting them later leaves existing services as they
    // were. `vars_` is not moved from, since the next call needs it too.
    ProfileServiceOptions o{.context = ortavi_infrastructure::DiscoveryContext(home(), vars_, {}),
                            .directory = profiles(),
                            .keychain = kc != nullptr ? kc : &keychain,
                            .master_key = nullptr,
                            .monotonic = &monotonic,
                            .fs = fs,
                            .relay_origin = ORTAVI_RELAY_ORIGIN,
                            .installation = installed,
                            .codex_models = codex_models(),
                            .opencode_version = std::string("1.4.2")};
    return std::make_unique<ProfileService>(std::move(o));
  }

  ProfileService& svc() { return *service_; }
  fs::path home() const { return tmp / "home"; }
  // Beside the home and not inside it, so files() doesn't include the profile records.
  fs::path profiles() const { return tmp / "app" / "profiles"; }
  fs::path at(const std::string& rel) const { return home() / rel; }
  fs::path write(const std::string& rel, const std::string& text) const {
    return ortavi_platform_testing::write_file(at(rel), text);
  }
  std::string read(const std::string& rel) const { return ortavi_platform_testing::TempDir::read(at(rel)); }
  bool exists(const std::string& rel) const { return fs::exists(at(rel)); }
  std::map<std::string, std::string> files() const { return tree(home()); }

  // May change the disk: after a killed switch, this call is what recovers the files. A failure is
  // recorded and a default profile returned, so the caller runs on.
  AgentProfile get(AgentId agent) {
    auto p = svc().get(agent);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
    return p.ok() ? *p : AgentProfile{};
  }
  // Saves key and model without touching the files.
  AgentProfile save(AgentId agent, const std::string& key = kKey, const std::string& model = "") {
    auto p = get(agent);
    // The revision comes from the get() just above, so repeated saves don't pass an outdated one.
    // An empty `model` keeps the one the profile already has.
    auto r = svc().save_advanced(agent, p.revision, key, model.empty() ? p.model : model, false, std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : AgentProfile{};
  }
  // Returns the result unchecked, unlike save(), because many tests expect a refusal and look at
  // its error.
  ortavi_platform::Result<AgentProfile> switch_to(AgentId agent, ProfileKind kind) {
    auto p = get(agent);
    return svc().switch_to(agent, p.revision, kind);
  }

  ortavi_platform_testing::TempDir tmp;
  // The name doesn't hide the namespace alias in `fs::path`, as lookup before `::` ignores data
  // members.
  ortavi_platform::files::FileSystem* fs = nullptr;   // for services made after it is set
  ortavi_platform::keychain::Keychain* kc = nullptr;  // likewise; null: `keychain`
  ortavi_platform_testing::FakeKeychain keychain;
  ortavi_platform::time::ManualMonotonicClock monotonic;

 private:
  ortavi_infrastructure::DiscoveryContext::Variables vars_;
  // Declared last and so destroyed first, while the keychain, clock and directory it uses still
  // exist.
  std::unique_ptr<ProfileService> service_;
};

// `expr` is evaluated once and bound to `r_`, so a switch passed in doesn't run again for the
// error text.
#define EXPECT_OK(expr)                                                       \
  do {                                                                        \
    auto&& r_ = (expr);                                                       \
    EXPECT_TRUE(r_.ok()) << (r_.ok() ? std::string() : r_.error().display()); \
  } while (0)

// ASSERT_FALSE leaves the calling function before error() is read on a success, so this fits only
// functions returning void.
#define EXPECT_CODE(expr, want)                               \
  do {                                                        \
    auto&& r_ = (expr);                                       \
    ASSERT_FALSE(r_.ok());                                    \
    EXPECT_EQ(r_.error().code, want) << r_.error().display(); \
  } while (0)

}  // namespace profile_test
