/*
 * Builds the snapshot shown for an agent before any scan and compares file paths by component.
 * `Components` splits a path lazily, and `same_path_components` steps two of them side by side
 * until they differ or both end.
 */
#include "ortavi_domain/records.hpp"

#include "ortavi_domain/build.hpp"

namespace ortavi_domain {
namespace {

// Yields the components of a path one by one; an absolute path starts with "/".
class Components {
 public:
  // Only views the text, so the string behind it must outlive this object.
  explicit Components(std::string_view p) : rest_(p) {}

  bool next(std::string_view& out) {
    if (!rooted_checked_) {
      // Checked once, on the first call; later slashes are separators. "/a//b/" thus yields "/",
      // "a", "b", just like "/a/b", while "a/b" lacks the root and differs.
      rooted_checked_ = true;
      if (!rest_.empty() && rest_.front() == '/') {
        out = "/";
        return true;
      }
    }
    while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    std::size_t end = rest_.find('/');
    out = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end);
    return true;
  }

 private:
  std::string_view rest_;
  bool rooted_checked_ = false;
};

}  // namespace

// The build's own system, as a scan on the same machine reports it.
AgentSnapshot placeholder_snapshot(AgentId id) {
  AgentSnapshot s;
  s.agent_id = id;
  s.name = std::string(display_name(id));
  s.executable = Executable{ExecutableStatus::not_found, std::nullopt, std::nullopt};
  s.config_status = ConfigStatus::not_scanned;
  s.environment = Environment{std::string(build_os()), std::string(build_arch()), "本机"};
  return s;
}

bool same_path_components(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  std::string_view x, y;
  for (;;) {
    bool more_a = ca.next(x);
    bool more_b = cb.next(y);
    // One path ended before the other, as with "/a" and "/a/b".
    if (more_a != more_b) return false;
    if (!more_a) return true;
    // Plain text comparison: "." and ".." are not resolved and case counts.
    if (x != y) return false;
  }
}

bool AgentPath::operator==(const AgentPath& other) const {
  return agent_id == other.agent_id && same_path_components(path, other.path);
}

}  // namespace ortavi_domain
