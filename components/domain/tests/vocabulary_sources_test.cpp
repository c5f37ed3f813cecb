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

// A literal a `code` is compared with: `e.code == "CODE"`,
// `e.code() != "CODE"`, `"CODE" == e.code`.
bool compared_with_code(std::string_view text, std::size_t quote, std::size_t close) {
  std::size_t i = quote;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\n')) --i;
  if (i >= 2 && text[i - 1] == '=' && (text[i - 2] == '=' || text[i - 2] == '!')) {
    i -= 2;
    while (i > 0 && text[i - 1] == ' ') --i;
    if (i >= 2 && text.substr(i - 2, 2) == "()") i -= 2;
    return ends_with(word_before(text, i), "code");
  }
  std::size_t j = close + 1;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\n')) ++j;
  if (j + 1 >= text.size() || (text[j] != '=' && text[j] != '!') || text[j + 1] != '=') return false;
  j += 2;
  while (j < text.size() && text[j] == ' ') ++j;
  std::size_t end = j;
  while (end < text.size() &&
         (is_word(text[end]) || std::string_view(".->*").find(text[end]) != std::string_view::npos))
    ++end;
  return ends_with(text.substr(j, end - j), "code");
}

using Position = bool (*)(std::string_view text, std::size_t quote, std::size_t close);

bool raised_or_compared(std::string_view text, std::size_t quote, std::size_t) { return in_code_position(text, quote); }

// The code-like literals of `text` in a position `where` accepts.
std::set<std::string> codes_in(std::string_view s, Position where) {
  std::set<std::string> found;
  for (std::size_t q = s.find('"'); q != std::string::npos; q = s.find('"', q + 1)) {
    std::size_t close = s.find('"', q + 1);
    if (close == std::string::npos) break;
    std::string_view literal(s.data() + q + 1, close - q - 1);
    if (looks_like_code(literal) && where(s, q, close)) found.insert(std::string(literal));
    q = close;
  }
  return found;
}

std::map<std::string, std::set<std::string>> codes_in_sources(Position where = raised_or_compared) {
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
      for (const std::string& code : codes_in(text.str(), where)) {
        found[code].insert(fs::relative(p, root).string());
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

// A caller decides on an error by its kind (`is(e, Code::...)`), which the
// compiler checks, never by comparing the code's spelling.
TEST(Vocabulary, NoSourceBranchesOnACodesSpelling) {
  const auto planted = codes_in(R"(if (w.error().code == "PROFILE_CONFLICT") x();
      if (st.error->code != "VAULT_UNAVAILABLE") y();
      if (failure.code() == "KEY_INVALID" || "INPUT_INVALID" != e.code) z();
      return failure("PROFILE_BUSY", "m"); code = "WRITE_FAILED"; if (s == "NOT_A_CODE_X") w();)",
                                compared_with_code);
  EXPECT_EQ(planted, (std::set<std::string>{"INPUT_INVALID", "KEY_INVALID", "PROFILE_CONFLICT", "VAULT_UNAVAILABLE"}));
  for (const auto& [code, where] : codes_in_sources(compared_with_code)) {
    std::string files;
    for (const auto& f : where) files += " " + f;
    ADD_FAILURE() << "a branch compares the spelling of " << code << " in" << files
                  << "; decide on ortavi_domain::Code instead";
  }
}

}  // namespace
