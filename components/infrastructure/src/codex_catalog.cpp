/*
 * Obtains Codex's model definitions as JSON in two independent ways. One reads the cache file
 * beside the first Codex candidate and checks its model list; the other runs the found Codex
 * executable in a throw-away home and parses what it prints. Both share one size limit and the
 * strict JSON parser. The cache reader answers none for whatever it cannot accept, whereas the run
 * reports each failure as the same error.
 */
#include "ortavi_infrastructure/codex_catalog.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/versions.hpp"
#include "ortavi_platform/process.hpp"
#include "ortavi_platform/unicode.hpp"

namespace ortavi_infrastructure::codex_catalog {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace process = ortavi_platform::process;

namespace {

// At most kMaxBytes + 1 bytes of a regular file; none when it cannot be
// read or is not a regular file.
std::optional<std::string> read_limited(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type is then checked
  // on the open descriptor, so the path cannot change in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    std::array<char, 65536> buf{};
    bool failed = false;
    while (bytes.size() <= kMaxBytes) {
      // Reads one byte past the limit at most, which lets the caller tell a file of exactly
      // kMaxBytes from a longer one. The loop condition keeps this at 1 or more, so a result of 0
      // does mean end of file.
      const std::size_t want = std::min(buf.size(), kMaxBytes + 1 - bytes.size());
      const ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when this is dropped.
class ThrowAwayHome {
 public:
  static std::optional<ThrowAwayHome> create() {
    std::string tmpl = (fs::path(process::temp_directory()) / "ortavi-codex-models-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    return ThrowAwayHome(fs::path(tmpl));
  }
  // The source is cleared explicitly because a moved-from path has no guaranteed value; left set,
  // its destructor would delete the directory still in use here.
  ThrowAwayHome(ThrowAwayHome&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ThrowAwayHome& operator=(ThrowAwayHome&&) = delete;
  ThrowAwayHome(const ThrowAwayHome&) = delete;
  ThrowAwayHome& operator=(const ThrowAwayHome&) = delete;
  ~ThrowAwayHome() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ThrowAwayHome(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace

ortavi_platform::AppError failure() {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "CODEX_CATALOG_UNAVAILABLE",
                              "无法读取 Codex 自带模型定义。请升级 Codex 后重试；原配置未修改。");
}

// One bad entry refuses the whole cache rather than being skipped, so a returned list is never
// partial.
std::optional<json::Value> read_cached(const DiscoveryContext& context) {
  const auto candidates = context.candidates(AgentId::codex);
  if (candidates.empty()) return std::nullopt;
  const auto bytes = read_limited(candidates.front().parent_path() / "models_cache.json");
  // The extra byte from read_limited shows up here: a longer file was cut short and must not be
  // parsed.
  if (!bytes || bytes->size() > kMaxBytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto models = parsed->find("models");
  if (models == parsed->end() || !models->is_array() || models->empty()) return std::nullopt;
  std::set<std::string> slugs;
  for (const json::Value& m : *models) {
    if (!m.is_object()) return std::nullopt;
    const auto slug = m.find("slug");
    if (slug == m.end() || !slug->is_string()) return std::nullopt;
    const std::string& text = slug->get_ref<const std::string&>();
    // Trimming only detects blank slugs; duplicates are compared untrimmed, so "a" twice is
    // refused while "a" and "a " both pass.
    if (ortavi_platform::unicode::trim(text).empty() || !slugs.insert(text).second) {
      return std::nullopt;
    }
  }
  json::Value out = json::Value::object();
  // Only the model list is carried over; other top-level members of the cache are dropped.
  out["models"] = std::move(*models);
  return out;
}

ortavi_platform::Result<json::Value> read_with_timeout(const DiscoveryContext& context,
                                                       std::chrono::milliseconds limit) {
  // Taken first, so the time spent on the lookup, the directory and the spawn shortens what is
  // left for reading the output.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const ortavi_domain::Executable codex = context.executable(AgentId::codex);
  if (codex.status != ortavi_domain::ExecutableStatus::found || !codex.path) return failure();
  // Declared before the child, so the child is finished before it goes.
  auto home = ThrowAwayHome::create();
  if (!home) return failure();

  process::Command cmd = versions::probe_command(*codex.path, context);
  cmd.args = {"debug", "models", "--bundled"};
  process::Environment env = cmd.env.value_or(process::Environment{});
  // Overrides whatever the probe environment set, pointing the child's home lookups at the empty
  // directory instead of the user's own configuration.
  for (const char* name : {"HOME", "USERPROFILE", "CODEX_HOME"}) {
    process::set_var(env, name, home->path().string());
  }
  cmd.env = std::move(env);
  cmd.cwd = home->path().string();
  cmd.out = process::Stdio::pipe;
  cmd.err = process::Stdio::pipe;
  cmd.scope = process::KillScope::group;

  auto child = process::Child::spawn(cmd);
  if (!child) return failure();
  const process::RunResult run = child->communicate(deadline, {kMaxBytes, kMaxBytes});
  // However the run went: the group is killed while the child is unreaped,
  // then the child is killed and reaped; the home goes after that.
  child->finish();
  if (run.outcome != process::Outcome::finished || !run.status || !run.status->success()) {
    return failure();
  }
  // Only the syntax is checked here, not the "models" member or its slugs as in read_cached.
  auto parsed = json::parse_strict(run.out);
  if (!parsed) return failure();
  return std::move(parsed).value();
}

}  // namespace ortavi_infrastructure::codex_catalog
