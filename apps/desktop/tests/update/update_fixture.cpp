/*
 * Builds the inputs of an update test and serves them over HTTP. Keys come from running the
 * minisign program through the shell, and signing passes bytes and signature through files in the
 * key directory. Archives are packed in memory, so their bytes can be signed and served unchanged.
 * The server runs on its own thread; a mutex guards the routes and request records it shares with
 * the test thread.
 */
#include "update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace update_testing {
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// A single quote closes the quoting, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}
}  // namespace

Keys Keys::make(const fs::path& dir) {
  Keys k;
  k.dir = dir;
  fs::create_directories(dir);
  k.secret = dir / "key.sec";
  const fs::path pub = dir / "key.pub";
  // -W makes a key without a password, so no prompt can block the test; -f overwrites an existing
  // pair.
  run("minisign -G -W -f -p " + sh_quote(pub) + " -s " + sh_quote(k.secret) + " >/dev/null 2>&1");
  k.public_file = slurp(pub);
  return k;
}

std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 5
  // bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Keys::setting() const { return base64(public_file); }

std::string Keys::sign(const std::string& bytes, const std::string& trusted_comment) const {
  // Shared by all keys, so each call gets a new file name and earlier signed files stay intact.
  static int counter = 0;
  const fs::path file = dir / ("signed-" + std::to_string(++counter));
  { std::ofstream(file, std::ios::binary) << bytes; }
  // The block above has closed the stream, so the bytes are on file before minisign reads them.
  const fs::path sig = file.string() + ".minisig";
  run("minisign -S -s " + sh_quote(secret) + " -m " + sh_quote(file) + " -x " + sh_quote(sig) + " -t " +
      sh_quote(trusted_comment) + " >/dev/null 2>&1");
  return slurp(sig);
}

std::string tar_gz(const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the tar header, so it must be set before the header is written.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case Entry::hardlink:
        // A hard link is a regular entry naming its target; it gets no size and no data.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case Entry::chardev:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case Entry::fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing flushes the remaining compressed bytes through the callback, so `out` is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string app_archive(const std::string& version) {
  return tar_gz({{"lib", "", 0755, Entry::dir},
                 {"lib/data.txt", "data of " + version},
                 {"corvana", "#!/bin/sh\necho corvana " + version + " \"$@\"\n", 0755}});
}

UpdateServer::UpdateServer() {
  // Runs before routing, so paths that end in 404 are recorded too; Unhandled lets the request go
  // on to its route.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req.path);
    headers_[req.path] = req.headers;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock and called outside it, so a slow one does not hold up
    // `on` or other requests.
    httplib::Server::Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) h = it->second;
    }
    if (h)
      h(req, res);
    else
      res.status = 404;
  });
  // Binding before the thread starts makes the port known to `url` once the constructor returns.
  int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("no loopback port for the update server");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateServer::~UpdateServer() {
  // Stopping makes the listen call return; the join then ends before the members used by the
  // handlers are destroyed.
  server_.stop();
  thread_.join();
}

void UpdateServer::on(const std::string& path, httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

std::vector<std::string> UpdateServer::requested() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

httplib::Headers UpdateServer::headers_of(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // A path never requested yields empty headers, and the lookup adds an empty entry for it.
  return headers_[path];
}

}  // namespace update_testing
