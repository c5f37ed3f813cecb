// Every error code the sources raise or compare is one of the vocabulary's:
// a code typed wrong, or one a layer made up, would reach the user interface
// as a code it cannot show.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Codes found outside the vocabulary on purpose, each with its reason. An
// entry that no longer occurs is fine.
const std::map<std::string, std::string> kOutsideTheVocabulary = {
    {"AGENT_LAUNCH_UNSUPPORTED",
     "the launch command's own answer off macOS; the command layer names it, the table does not"},
};

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// Upper-snake with at least one underscore: "PROFILE_BUSY".
bool looks_like_code(std::string_view s) {
  if (s.empty() || !std::isupper(static_cast<unsigned char>(s[0])) || s.find('_') == std::string_view::npos)
    return false;
  for (char c : s) {
    if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  }
  return s.back() != '_';
}

// The word that ends just before `end` (spaces skipped first).
std::string_view word_before(std::string_view text, std::size_t& end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  std::size_t start = end;
  while (start > 0 && is_word(text[start - 1])) --start;
  std::string_view w = text.substr(start, end - start);
  end = start;
  return w;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A literal where a code goes: the first text argument of a call that makes
// an error (`make(`, `failure(`, `raise(s, `, ...), or compared with or
// assigned to a `code`.
bool in_code_position(std::string_view text, std::size_t quote) {
  std::size_t i = quote;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\n')) --i;
  if (i == 0) return false;
  if (text[i - 1] == ',') {  // raise(Subsystem::stores, "CODE"
    --i;
    word_before(text, i);
    while (i > 0 && text[i - 1] == ' ') --i;
    if (i == 0 || text[i - 1] != '(') return false;
  }
  if (text[i - 1] == '(') {
    --i;
    std::string_view callee = word_before(text, i);
    for (std::string_view name : {"make", "failure", "fail", "error", "raise", "Error"}) {
      if (ends_with(callee, name)) return true;
    }
    return false;
  }
  if (text[i - 1] == '=') {  // code == "CODE", code != "CODE", code = "CODE"
    --i;
    if (i > 0 && (text[i - 1] == '=' || text[i - 1] == '!')) --i;
    return ends_with(word_before(text, i), "code");
  }
  return false;
}

std::map<std::string, std::set<std::string>> codes_in_sources() {
  std::map<std::string, std::set<std::string>> found;  // code -> files
  const fs::path root = ortavi_platform_testing::source_dir();
  for (const char* top : {"components", "apps"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / top, ec); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (it->is_directory() && (p.filename() == "tests" || p.filename() == "testing" ||
                                 p.filename() == "node_modules" || p.filename() == "ui")) {
        it.disable_recursion_pending();
        continue;
      }
      if (p.extension() != ".cpp" && p.extension() != ".hpp") continue;
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      for (std::size_t q = s.find('"'); q != std::string::npos; q = s.find('"', q + 1)) {
        std::size_t close = s.find('"', q + 1);
        if (close == std::string::npos) break;
        std::string_view literal(s.data() + q + 1, close - q - 1);
        if (looks_like_code(literal) && in_code_position(s, q)) {
          found[std::string(literal)].insert(fs::relative(p, root).string());
        }
        q = close;
      }
    }
  }
  return found;
}

TEST(Vocabulary, EveryCodeInTheSourcesIsInTheTable) {
  auto found = codes_in_sources();
  // The scan sees the codes it must: a broken pattern would pass vacuously.
  ASSERT_GT(found.size(), 60u);
  ASSERT_TRUE(found.count("PROFILE_BUSY"));
  for (const auto& [code, where] : found) {
    if (ortavi_domain::find_error_code(code) != nullptr || kOutsideTheVocabulary.count(code)) continue;
    std::string files;
    for (const auto& f : where) files += " " + f;
    ADD_FAILURE() << code << " is not in the vocabulary; used in" << files;
  }
}

}  // namespace
