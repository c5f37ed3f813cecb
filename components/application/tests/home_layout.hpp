// The ways a user's home may lie on disk: plain, reached through a symbolic
// link, or with each agent's own directory a link into a dotfiles tree
// beside the home, as `stow` lays it out (relative links). Switches and
// crashes must behave the same in each.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace home_layout {

namespace fs = std::filesystem;

enum class Layout { plain, linked_home, stowed };

inline const char* name(Layout l) {
  switch (l) {
    case Layout::plain:
      return "plain";
    case Layout::linked_home:
      return "linked_home";
    case Layout::stowed:
      return "stowed";
  }
  return "?";
}

inline std::vector<Layout> all() { return {Layout::plain, Layout::linked_home, Layout::stowed}; }

// Every agent's own directory under the home, by dotfiles package.
struct Package {
  const char* package;
  const char* dir;
};
inline std::vector<Package> packages() {
  return {{"codex", ".codex"},
          {"claude", ".claude"},
          {"opencode", ".config/opencode"},
          {"dsh", ".dsh"},
          {"workbuddy", ".workbuddy"},
          {"claude-desktop", "Library/Application Support/Claude"},
          {"claude-desktop", "Library/Application Support/Claude-3p"}};
}

// Lays out `home` (a path under `root`, which must not exist yet) in
// layout `l`; the real directories go under `root` too. "" or what failed.
inline std::string lay_out(const fs::path& root, const fs::path& home, Layout l) {
  std::error_code ec;
  switch (l) {
    case Layout::plain:
      fs::create_directories(home, ec);
      break;
    case Layout::linked_home: {
      const fs::path real = root / "real-home";
      fs::create_directories(real, ec);
      if (!ec) fs::create_directories(home.parent_path(), ec);
      if (!ec) fs::create_directory_symlink(real.lexically_relative(home.parent_path()), home, ec);
      break;
    }
    case Layout::stowed:
      fs::create_directories(home, ec);
      for (const auto& p : packages()) {
        if (ec) break;
        const fs::path target = root / "dotfiles" / p.package / p.dir;
        const fs::path link = home / p.dir;
        fs::create_directories(target, ec);
        if (!ec) fs::create_directories(link.parent_path(), ec);
        if (!ec) fs::create_directory_symlink(target.lexically_relative(link.parent_path()), link, ec);
      }
      break;
  }
  return ec ? std::string("laying out ") + name(l) + " home " + home.string() + ": " + ec.message() : std::string();
}

}  // namespace home_layout
