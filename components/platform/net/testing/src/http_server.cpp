/*
 * Runs a small HTTP/1.1 server on a loopback port so that tests can script answers and inspect
 * what a client sent. The constructor loads the certificate, binds a port the kernel picks and
 * starts an acceptor thread, which starts one worker per connection. A worker does the TLS
 * handshake, reads a single request, logs it, picks the answer and writes it with the stalls it
 * asks for. Threads and test code share the log, routes and open descriptors under one mutex,
 * whose condition variable wakes stalls and waiting tests. stop() joins the threads before it
 * releases sockets and the TLS context.
 */
#include "ortavi_platform_testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace ortavi_platform_testing {
namespace {

constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 64 << 20;
constexpr int kSocketTimeoutSeconds = 5;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* reason_for(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// MSG_NOSIGNAL covers plain sends only; SSL_write goes through OpenSSL's own socket write, where a
// closed peer would otherwise raise the signal and end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Bytes read into buf, 0 on end or failure.
  std::size_t read_some(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    const ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        const int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
      } else {
        const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
      }
    }
    return true;
  }
};

// Reads until `buffer` holds `want` bytes past `from`, or fails.
bool fill(Conn& c, std::string& buffer, std::size_t want) {
  char chunk[16384];
  // want is a total buffer size, not a count of new bytes, so callers pass pos plus what they
  // need. More may arrive than was asked for; the surplus stays for the next read.
  while (buffer.size() < want) {
    const std::size_t n = c.read_some(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
  return true;
}

// Reads a line ending in CRLF from `buffer` at `pos`, reading more as needed.
bool read_line(Conn& c, std::string& buffer, std::size_t& pos, std::string& line) {
  while (true) {
    // Bytes after the line stay in buffer and pos moves past the CRLF, so the next line or the
    // body continues from there without another read when it has already arrived.
    const auto eol = buffer.find("\r\n", pos);
    if (eol != std::string::npos) {
      line = buffer.substr(pos, eol - pos);
      pos = eol + 2;
      return true;
    }
    if (buffer.size() - pos > kMaxHead) return false;
    char chunk[4096];
    const std::size_t n = c.read_some(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
}

// A decimal or hexadecimal size, or nullopt.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  text = trim(text);
  // Fifteen digits stay below 2^60 even in base 16, so n cannot overflow a 64-bit size. In base
  // 16, "1a" gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::size_t n = 0;
  for (char ch : text) {
    const int c = std::tolower(static_cast<unsigned char>(ch));
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return n;
}

}  // namespace

// ---- records and replies ------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::raw() const {
  std::string out = method + " " + target + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- the server -----------------------------------------------------------

struct TestServer::Impl {
  ServerOptions opt;
  const TestCertificates* certs = nullptr;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread acceptor;
  std::chrono::steady_clock::time_point end_of_life;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  std::vector<RecordedRequest> log;
  std::size_t connections = 0;
  std::map<std::string, Reply> routes;
  Reply fallback = Reply::text("not found", 404);
  Handler handler;
  std::vector<std::thread> workers;
  std::set<int> open_fds;

  // Sleeps up to `d` (never past the end of life); false when stopping.
  bool pause_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // Reaching the end of life also returns true, so the answer goes on after a shortened stall;
    // only stop() makes the caller give up.
    const auto until = std::min(std::chrono::steady_clock::now() + d, end_of_life);
    cv.wait_until(lock, until, [this] { return stopping; });
    return !stopping;
  }

  void close_fd(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // the system has already given to something else.
    open_fds.erase(fd);
    ::close(fd);
  }

  void accept_loop() {
    accept_until_end();
    // Past its lifetime (or stopping) the server refuses new connections.
    ::shutdown(listen_fd, SHUT_RDWR);
  }

  void accept_until_end() {
    while (std::chrono::steady_clock::now() < end_of_life) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
      }
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // The 100 ms limit makes the loop look at end_of_life even when nobody connects; a write to
      // wake_fd ends the wait at once.
      const int r = ::poll(fds, 2, 100);
      if (r <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      ++connections;
      cv.notify_all();
      // workers is emptied only by stop(), so max_connections limits the connections served over
      // the server's life, not those open together.
      if (stopping || workers.size() >= opt.max_connections) {
        ::close(c);
        continue;
      }
      // Done under the lock that covered the stopping check: stop() either finds this descriptor
      // in open_fds or has already made the branch above close it.
      open_fds.insert(c);
      workers.emplace_back([this, c] { serve(c); });
    }
  }

  Reply answer_for(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!handler) {
        const auto it = routes.find(req.path());
        return it != routes.end() ? it->second : fallback;
      }
      // The handler is copied and called without the lock, so it may call requests() or on()
      // without a deadlock. Workers can run it at the same time, so state it shares needs its own
      // protection.
      h = handler;
    }
    // An exception leaving a worker thread would end the process; the client gets a 500 instead.
    try {
      return h(req);
    } catch (...) {
      return Reply::text("handler failed", 500);
    }
  }

  void serve(int fd) {
    // Set before the handshake, so that a blocking read or write, TLS included, gives up after
    // five seconds without progress.
    timeval tv{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Conn c{fd, nullptr};
    if (opt.silent) {
      pause_for(std::chrono::hours(1));
      close_fd(fd);
      return;
    }
    if (opt.tls) {
      c.ssl = SSL_new(ctx);
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1 || SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and close_fd
        // closes it.
        if (c.ssl != nullptr) SSL_free(c.ssl);
        close_fd(fd);
        return;
      }
    }
    exchange(c);
    if (c.ssl != nullptr) {
      // Sends the TLS close alert, which lets a client tell a finished body without Content-Length
      // from a cut one.
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
      ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
    close_fd(fd);
  }

  // Reads one request and writes one answer. A bad request line, a body size that cannot be parsed
  // or is too large, or body data cut short returns before the log is touched, so the client
  // counts as a connection but not as a request.
  void exchange(Conn& c) {
    std::string buffer;
    std::size_t pos = 0;
    std::string line;
    if (!read_line(c, buffer, pos, line)) return;
    RecordedRequest req;
    {
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) return;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    while (true) {
      if (!read_line(c, buffer, pos, line)) return;
      if (line.empty()) break;
      if (pos > kMaxHead) return;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (auto expect = req.header("Expect"); expect && iequal(*expect, "100-continue")) {
      // Has to go out before the body is read: a client that sent Expect may be holding the body
      // back until it arrives.
      if (!c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    const auto te = req.header("Transfer-Encoding");
    // Chunked wins over Content-Length; with neither header the body stays empty.
    if (te && iequal(*te, "chunked")) {
      while (true) {
        if (!read_line(c, buffer, pos, line)) return;
        const auto parsed = parse_size(std::string_view(line).substr(0, line.find(';')), 16);
        if (!parsed || req.body.size() + *parsed > kMaxBody) return;
        const std::size_t size = *parsed;
        if (size == 0) {
          while (read_line(c, buffer, pos, line) && !line.empty()) {
          }
          break;
        }
        // The 2 is the CRLF after the data: with "5\r\nhello\r\n" at the buffer's start, pos is 3,
        // the buffer must reach 10, and five bytes go to the body.
        if (!fill(c, buffer, pos + size + 2)) return;
        req.body.append(buffer, pos, size);
        pos += size + 2;
      }
    } else if (auto cl = req.header("Content-Length")) {
      const auto parsed = parse_size(*cl, 10);
      if (!parsed || *parsed > kMaxBody) return;
      const std::size_t size = *parsed;
      if (!fill(c, buffer, pos + size)) return;
      req.body = buffer.substr(pos, size);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before the answer is chosen, so wait_for_requests() can return while the reply is
      // still stalled, and a handler finds its own request in the log.
      log.push_back(req);
      cv.notify_all();
    }
    const Reply reply = answer_for(req);
    if (reply.stall_before_head.count() > 0 && !pause_for(reply.stall_before_head)) return;

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // chunked takes precedence over no_length and announced_length. The reply's own headers are
    // written as given, without a check for one repeated here.
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!reply.no_length) {
      head += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!c.write_all(head)) return;

    const std::string_view body = reply.body;
    // With a 10-byte body and stall_after_bytes = 4, four bytes go out, then the wait, then six. A
    // value larger than the body sends it whole and stalls before the connection ends.
    const std::size_t first = std::min(reply.stall_after_bytes.value_or(body.size()), body.size());
    auto send_part = [&](std::string_view part) {
      // An empty part must send nothing: as a chunk it would have size 0, which ends a chunked
      // body.
      if (part.empty()) return true;
      if (!reply.chunked) return c.write_all(part);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      return c.write_all(size) && c.write_all(part) && c.write_all("\r\n");
    };
    if (!send_part(body.substr(0, first))) return;
    if (reply.stall_after_bytes && !pause_for(reply.stall_for)) return;
    if (!send_part(body.substr(first))) return;
    if (reply.chunked) c.write_all("0\r\n\r\n");
  }
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe();
  Impl& s = *impl_;
  s.opt = options;
  // Only the pointer is kept, so certificates passed in must outlive the server.
  s.certs = options.certificates != nullptr ? options.certificates : &TestCertificates::shared();
  s.end_of_life = std::chrono::steady_clock::now() + options.max_lifetime;

  if (options.tls) {
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr) throw std::runtime_error("test server: SSL_CTX_new");
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
    BIO* cb = BIO_new_mem_buf(s.certs->leaf_pem.data(), static_cast<int>(s.certs->leaf_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(s.certs->key_pem.data(), static_cast<int>(s.certs->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(s.ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("test server: certificate");
  }

  s.listen_fd = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error("test server: socket");
  const int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (options.ipv6) {
    ::setsockopt(s.listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s.listen_fd, 64) != 0) throw std::runtime_error("test server: bind");
  // The address was bound with port 0, so the kernel chose the port; it is read back here.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake_fd < 0) throw std::runtime_error("test server: eventfd");
  // Started last, when the listening socket, wake_fd and port_ are ready. The reference stays
  // valid because Impl lives on the heap and stop() joins the thread before Impl goes away.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A second call returns here, which lets the destructor run after an explicit stop(). The log
    // stays readable after stopping.
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    // Unblocks workers waiting in a read or write; they close their own descriptors afterwards
    // through close_fd.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto w = ::write(s.wake_fd, &one, sizeof one);
  // The acceptor is joined first: after that no new worker can appear in the list taken below.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    workers.swap(s.workers);
  }
  // Joined outside the lock, because a worker needs mu in close_fd before it can finish.
  for (auto& t : workers) t.join();
  ::close(s.listen_fd);
  ::close(s.wake_fd);
  if (s.ctx != nullptr) SSL_CTX_free(s.ctx);
  s.ctx = nullptr;
}

void TestServer::on(std::string path, Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(reply);
}

void TestServer::otherwise(Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void TestServer::handle(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::string TestServer::origin() const {
  return std::string(impl_->opt.tls ? "https" : "http") + "://" + (impl_->opt.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port_);
}

std::string TestServer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

std::string TestServer::localhost_url(std::string_view path_and_query) const {
  return std::string(impl_->opt.tls ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path_and_query);
}

const std::string& TestServer::ca_pem() const { return impl_->certs->ca_pem; }

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::size_t TestServer::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log.size();
}

std::size_t TestServer::connection_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

bool TestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

// Contact is counted at accept, so contacted() is true even for a client that connects and sends
// nothing.
TrapProxy::TrapProxy() : server_(ServerOptions{.tls = false}) { server_.otherwise(Reply::text("proxy refused", 403)); }

}  // namespace ortavi_platform_testing
