/*
 * Stores the items as lines of hex text and keeps none in memory between calls. Each operation
 * reads the whole file through items(); set and remove change that copy and pass it to save, which
 * writes a neighbouring file and renames it over the old one. No lock spans the read and the
 * rename, so changes must come one at a time.
 */
#include "ortavi_platform_testing/file_keychain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ortavi_platform_testing {

using ortavi_platform::Failure;
using ortavi_platform::keychain::KeyError;
namespace secret = ortavi_platform::secret;

namespace {

// One item a line: three hex fields separated by blanks.
std::string hex(std::string_view s) {
  // 'A' is 0x41 and gives "41". Reading the bytes as unsigned keeps the index within 0 to 15 for
  // those above 0x7f.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  // Reading with >> skips blanks, so an empty field would vanish and shift the next one into its
  // place. "-" is no hex digit and cannot be mistaken for data.
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string& s) {
  if (s == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

FileKeychain::Items FileKeychain::items() const {
  Items out;
  std::ifstream in(file_);
  std::string service, account, password;
  while (in >> service >> account >> password) out[{unhex(service), unhex(account)}] = unhex(password);
  return out;
}

bool FileKeychain::save(const Items& items) const {
  std::ostringstream text;
  for (const auto& [id, password] : items)
    text << hex(id.first) << ' ' << hex(id.second) << ' ' << hex(password) << '\n';
  const std::string body = text.str();
  // Beside the target, so the rename stays within one directory.
  const std::filesystem::path tmp = file_.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure: the rename is skipped and the old items stay.
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  return written && std::rename(tmp.c_str(), file_.c_str()) == 0;
}

FileKeychain::KeyResult<secret::SecretBytes> FileKeychain::get(std::string_view service, std::string_view account) {
  const Items all = items();
  auto it = all.find({std::string(service), std::string(account)});
  if (it == all.end()) return Failure<KeyError>{KeyError::not_found, "no such item"};
  return secret::SecretBytes(it->second);
}

FileKeychain::KeyResult<void> FileKeychain::set(std::string_view service, std::string_view account,
                                                std::string_view password) {
  Items all = items();
  all[{std::string(service), std::string(account)}] = std::string(password);
  if (!save(all)) return Failure<KeyError>{KeyError::unavailable, "cannot write the keychain file"};
  return {};
}

FileKeychain::KeyResult<void> FileKeychain::remove(std::string_view service, std::string_view account) {
  Items all = items();
  // Returns before save, so removing an absent item leaves the file untouched.
  if (all.erase({std::string(service), std::string(account)}) == 0) {
    return Failure<KeyError>{KeyError::not_found, "no such item"};
  }
  if (!save(all)) return Failure<KeyError>{KeyError::unavailable, "cannot write the keychain file"};
  return {};
}

}  // namespace ortavi_platform_testing
