// Update tests' parts: minisign keys made by Debian's `minisign`, real
// archives written with libarchive, and an update server (cpp-httplib) on
// a free loopback port, which the settings under test name as the update
// server's.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ortavi_platform_testing/temp_dir.hpp"

namespace update_testing {

// A key pair in `dir` (no password).
struct Keys {
  std::filesystem::path dir;
  std::filesystem::path secret;
  std::string public_file;  // the text of the public-key file

  static Keys make(const std::filesystem::path& dir);
  // base64 of the public-key file: the form of the build setting.
  std::string setting() const;
  // The ".minisig" text of `bytes` with this trusted comment.
  std::string sign(const std::string& bytes, const std::string& trusted_comment) const;
};

std::string base64(const std::string& bytes);

struct Entry {
  std::string path{};
  std::string content{};
  unsigned mode = 0644;
  enum Kind { file, dir, symlink, hardlink, chardev, fifo } kind = file;
  std::string link{};  // symlink / hardlink target
};
// A gzip-compressed pax tar of the entries.
std::string tar_gz(const std::vector<Entry>& entries);
// An archive of a working application: "corvana" prints "corvana <version> <args>".
std::string app_archive(const std::string& version);

// cpp-httplib on 127.0.0.1 at a port of the system's choosing, listening
// until destroyed.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  // Answers GET `path` (later calls replace earlier ones; others 404).
  void on(const std::string& path, httplib::Server::Handler handler);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Paths requested so far, in order.
  std::vector<std::string> requested();
  // Header lines of the last request for `path`.
  httplib::Headers headers_of(const std::string& path);

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, httplib::Headers> headers_;
  std::map<std::string, httplib::Server::Handler> routes_;
};

}  // namespace update_testing
