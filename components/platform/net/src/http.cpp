/*
 * Sends one HTTP request at a time over libcurl and hands back the response in two stages, head
 * first and body on demand. Client::create checks the options and builds a shared State; send
 * turns a request into a Transfer with its own curl handles and drives it until the head is in.
 * The Response then owns that Transfer, and stream_body resumes the held transfer, passing bytes
 * to a sink under a cap. The Transfer keeps the State alive, so a Response may outlive its Client.
 * Curl's callbacks record progress in the Transfer, and failure() turns that progress and curl's
 * code into an ErrorKind.
 */
#include "ortavi_platform/http.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "curl_api.hpp"
#include "ortavi_platform/ca_bundle.hpp"
#include "ortavi_platform/secret.hpp"

namespace ortavi_platform::http {
namespace {

// Bounds of what we keep of a response head.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
// Our own backstop beyond curl's total limit, in case its timer never fires.
constexpr std::chrono::milliseconds kDeadlineSlack{2000};
// Longest single wait in drive(), so its stop condition and time limits are looked at again about
// every 50 ms even when no socket stirs.
constexpr int kPollMs = 50;

using secret::wipe;

// Appends without leaving old copies in freed memory: when the text must grow, it is copied to a
// larger buffer and the old one is wiped before release. With capacity 1000, size 900 and a piece
// of 200, 1100 does not fit, so the new buffer gets max(2000, 1100) = 2000. Doubling keeps the
// number of copies low for a body that arrives in many pieces.
void append_wiping(std::string& s, std::string_view piece) {
  if (s.size() + piece.size() > s.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(s.capacity() * 2, s.size() + piece.size()));
    bigger.append(s);
    wipe(s);
    s.swap(bigger);
  }
  s.append(piece);
}

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The characters HTTP permits in a field name. Colon, space and control characters are not among
// them, so a name that passes cannot end early or run into its value.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), is_token_char); }

// CR or LF would end the header line and start another, and NUL would cut the line short where
// send() passes it to curl as a C string.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Line ends are stripped only at the back, where curl's header lines carry them: " \tgzip \r\n"
// becomes "gzip". The result views the input, so it must be copied to outlive it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error fail(ErrorKind kind, std::string detail) { return Error{kind, std::move(detail)}; }

// libcurl, once a client exists (Client::create opens it).
const CurlApi& curl() { return *curl_api(nullptr); }

// The certificates of a PEM text; empty when any block does not parse.
std::vector<X509*> read_certificates(std::string_view pem) {
  // The caller owns the returned certificates and must free each one. Text without any certificate
  // also gives an empty list, so callers treat empty as failure.
  std::vector<X509*> certs;
  // The BIO reads the caller's text in place, so the view must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // The loop ends by failing to find another certificate, which leaves an entry in OpenSSL's error
  // queue even on success. Left there, it could be taken for the error of a later call on this
  // thread.
  ERR_clear_error();
  BIO_free(bio);
  // Every BEGIN marker must have given a certificate.
  std::size_t markers = 0;
  // Markers of any PEM type count. Two certificates and a private key give 3 markers but 2
  // certificates, so the whole text is turned down instead of being used in part.
  for (auto p = pem.find("-----BEGIN"); p != std::string_view::npos; p = pem.find("-----BEGIN", p + 1)) {
    ++markers;
  }
  if (certs.size() != markers) {
    for (X509* c : certs) X509_free(c);
    certs.clear();
  }
  return certs;
}

// The built-in authorities, parsed once for the whole process.
const std::vector<X509*>& builtin_certificates() {
  struct Held {
    std::vector<X509*> certs = read_certificates(ca_bundle::pem());
    ~Held() {
      for (X509* c : certs) X509_free(c);
    }
  };
  // Initialised by the first caller while other threads wait. An empty result is kept too, so a
  // failed parse is not tried again.
  static const Held held;
  return held.certs;
}

// Open descriptors of this process, ascending.
std::vector<int> open_descriptors() {
  // Stays empty when /proc/self/fd cannot be opened.
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The listing itself uses a descriptor, which is closed before returning and so is left out.
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  // multi_init_cloexec searches this list with binary_search, which needs it sorted.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// curl_multi_init opens a socket pair for waking the multi handle without
// close-on-exec; mark every Unix socket that appeared meanwhile.
CURLM* multi_init_cloexec() {
  // Must be taken before multi_init, as a new descriptor is recognised by its absence from this
  // list.
  const std::vector<int> before = open_descriptors();
  CURLM* multi = curl().multi_init();
  if (multi == nullptr) return nullptr;
  for (int fd : open_descriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the descriptor was closed since it was listed.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    // getsockopt fails on descriptors that are not sockets, so files and pipes opened meanwhile
    // are left alone, as are sockets of other families.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return multi;
}

// CURLU parts as owned text.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  // A part the URL does not have comes back as an error code and so as nullopt. The text belongs
  // to curl and must go back through curl's own free.
  if (curl().url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string s(p);
  curl().free(p);
  return s;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request:
      return "invalid_request";
    case ErrorKind::refused_scheme:
      return "refused_scheme";
    case ErrorKind::resolve_failed:
      return "resolve_failed";
    case ErrorKind::connect_failed:
      return "connect_failed";
    case ErrorKind::proxy_failed:
      return "proxy_failed";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::timeout_connect:
      return "timeout_connect";
    case ErrorKind::timeout_head:
      return "timeout_head";
    case ErrorKind::timeout_body:
      return "timeout_body";
    case ErrorKind::send_failed:
      return "send_failed";
    case ErrorKind::receive_failed:
      return "receive_failed";
    case ErrorKind::protocol:
      return "protocol";
    case ErrorKind::too_large:
      return "too_large";
    case ErrorKind::aborted:
      return "aborted";
    case ErrorKind::internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators.
  return "internal";
}

bool is_timeout(const Error& error) {
  return error.kind == ErrorKind::timeout_connect || error.kind == ErrorKind::timeout_head ||
         error.kind == ErrorKind::timeout_body;
}

std::string describe(const Error& error) { return std::string(kind_name(error.kind)) + ": " + error.detail; }

// ---- headers and bodies ------------------------------------------------

Header& Header::operator=(const Header& o) {
  // Without this check, assigning a sensitive header to itself would wipe the value it is about to
  // copy.
  if (this != &o) {
    // The old value is wiped under the old flag, before assignment can overwrite or release its
    // buffer.
    if (sensitive) wipe(value);
    name = o.name;
    value = o.value;
    sensitive = o.sensitive;
  }
  return *this;
}

Header& Header::operator=(Header&& o) noexcept {
  if (this != &o) {
    if (sensitive) wipe(value);
    name = std::move(o.name);
    value = std::move(o.value);
    // The source keeps its own flag, so its destructor still wipes whatever the move left in it.
    sensitive = o.sensitive;
  }
  return *this;
}

Header::~Header() {
  if (sensitive) wipe(value);
}

Header bearer(std::string_view token) {
  std::string v;
  // "Bearer " has 7 characters, so the buffer fits the whole value and the token is not copied
  // again by growth.
  v.reserve(7 + token.size());
  v.append("Bearer ");
  v.append(token);
  return Header("Authorization", std::move(v), true);
}

Header sensitive_header(std::string name, std::string_view value) {
  return Header(std::move(name), std::string(value), true);
}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    // The bytes held so far are wiped before the move replaces their buffer.
    wipe(bytes);
    bytes = std::move(o.bytes);
  }
  return *this;
}

Body::~Body() { wipe(bytes); }

// ---- the client's shared state -----------------------------------------

struct Client::State {
  std::chrono::milliseconds total_timeout{15000};
  // When this and the request's own limit are both empty, send() leaves curl's default connect
  // limit in place.
  std::optional<std::chrono::milliseconds> connect_timeout;
  proxy::Settings proxies;
  // The caller's extra authorities, parsed by create.
  std::vector<X509*> extra;
  // The same as PEM, for a TLS proxy; empty: the built-in ones only.
  std::string trust;
  // The view points into this State or the built-in text, so whoever holds it must keep the State
  // alive.
  std::string_view trust_pem() const { return trust.empty() ? ca_bundle::pem() : trust; }

  // The trusted authorities, built at the first exchange and shared by every
  // connection after it: parsing the built-in ones takes tens of
  // milliseconds that a client made at start-up should not cost. Null when
  // they could not be loaded.
  X509_STORE* trusted() const {
    // Concurrent first exchanges wait here for one build. A failure is remembered as well: store_
    // stays null and later sends fail without another attempt.
    std::call_once(store_once_, [this] {
      X509_STORE* s = X509_STORE_new();
      bool stored = s != nullptr && !builtin_certificates().empty();
      // Every built-in certificate must go in; one refusal makes the whole store unusable. The
      // store takes its own reference, so the lists still free theirs.
      for (X509* c : builtin_certificates()) stored = stored && X509_STORE_add_cert(s, c) == 1;
      for (X509* c : extra) {
        // A CA that is also built in is no error.
        if (stored && X509_STORE_add_cert(s, c) != 1) ERR_clear_error();
      }
      if (stored) {
        store_ = s;
      } else {
        X509_STORE_free(s);
      }
    });
    return store_;
  }

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Does nothing when no exchange ever built the store.
    X509_STORE_free(store_);
    for (X509* c : extra) X509_free(c);
  }

 private:
  mutable std::once_flag store_once_;
  mutable X509_STORE* store_ = nullptr;
};

namespace {

// Replaces whatever trust curl set up with ours.
CURLcode install_trust(CURL*, void* ssl_ctx, void* state) {
  // send() made sure the store was built.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const Client::State*>(state)->trusted());
  return CURLE_OK;
}

}  // namespace

// ---- one exchange ------------------------------------------------------

class Transfer {
 public:
  // Keeps the trust store and the proxy trust text alive while curl holds plain pointers to them.
  std::shared_ptr<const Client::State> state;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  std::string post_body;
  // Set once the easy handle is in the multi handle, so the destructor removes it only then.
  bool attached = false;
  bool via_proxy = false;
  // Set when plain http was allowed only because the host is loopback; on_prereq then checks the
  // address really reached.
  bool require_loopback_peer = false;

  // Progress.
  bool connected = false;
  // Set at the blank line that ends a final head, or by on_write when body bytes arrive. send()
  // waits for it, and failure() uses it to tell a body timeout from a head timeout.
  bool head_done = false;
  bool done = false;
  bool peer_refused = false;
  bool head_too_large = false;
  CURLcode result = CURLE_OK;
  // Fixed once in send() and covers head and body together, including time the caller spends
  // between the two.
  std::chrono::steady_clock::time_point deadline;
  // Ends the exchange when nothing arrives for this long while it is driven.
  std::optional<std::chrono::steady_clock::duration> stall;
  // Refreshed by header and body callbacks and at each start of drive(), so a caller's pause
  // before reading the body does not count as a stall.
  std::chrono::steady_clock::time_point last_activity;

  // Head.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Not reset by a new status line, so interim answers count towards the same limit.
  std::size_t head_bytes = 0;
  std::optional<std::uint64_t> content_length;

  // Body.
  bool reading_body = false;
  bool paused = false;
  bool body_taken = false;
  // Points at the caller's function and is valid only while stream_body runs.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool sink_refused = false;

  ~Transfer() {
    // Order matters: the easy handle leaves the multi handle before either is cleaned up. The
    // header list, URL and post body go last because curl uses them without copying while the easy
    // handle exists.
    if (attached) curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) curl().multi_cleanup(multi);
    for (curl_slist* p = header_list; p != nullptr; p = p->next) {
      // The list holds curl's own copies of the header lines, which may carry credentials.
      secret::wipe(p->data, std::char_traits<char>::length(p->data));
    }
    curl().slist_free_all(header_list);
    if (url != nullptr) curl().url_cleanup(url);
    wipe(post_body);
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* ud) {
    static_cast<Transfer*>(ud)->last_activity = std::chrono::steady_clock::now();
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (t->head_done) return len;  // trailers
    t->head_bytes += len;
    if (t->head_bytes > kMaxHeadBytes) {
      t->head_too_large = true;
      // Returning fewer bytes than given makes curl end the transfer; head_too_large lets
      // failure() name the real cause.
      return 0;
    }
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim (1xx) answer's fields are dropped.
      t->fields.clear();
      t->status = 0;
      const auto sp = line.find(' ');
      // Needs three characters after the space. In "HTTP/1.1 204 No Content" the space is at 8 and
      // indexes 9 to 11 give 2, 20, 204. A line without three digits leaves status at 0, which
      // send() reports as a protocol error.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          const char c = line[i];
          if (c < '0' || c > '9') return len;
          code = code * 10 + (c - '0');
        }
        t->status = code;
      }
      return len;
    }
    if (line.empty()) {
      // A 1xx head does not end the wait, since the real answer follows. Status 0 does end it, so
      // that send() can refuse the answer.
      if (t->status >= 200 || t->status < 100) t->head_done = true;
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
      t->fields.back().second.append(" ").append(trim_ows(line));  // obsolete folding
      return len;
    }
    const auto colon = line.find(':');
    // A line without a colon is skipped and does not fail the response.
    if (colon == std::string_view::npos) return len;
    t->fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return len;
  }

  static size_t on_write(char* buf, size_t size, size_t n, void* ud) {
    static_cast<Transfer*>(ud)->last_activity = std::chrono::steady_clock::now();
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (!t->reading_body) {
      // The head is in; hold the body until the caller asks for it.
      t->head_done = true;
      t->paused = true;
      // Curl keeps these bytes and delivers them again after stream_body unpauses, so none are
      // lost or counted twice.
      return CURL_WRITEFUNC_PAUSE;
    }
    // Checked before the sink runs, so the sink never gets a byte beyond the cap. With cap 10 and
    // 8 received, a piece of 4 is refused whole and the sink has seen 8.
    if (t->received + len > t->cap) {
      t->received = t->cap + 1;
      t->over_cap = true;
      return 0;
    }
    if (len > 0 && !(*t->sink)(std::string_view(buf, len))) {
      t->sink_refused = true;
      return 0;
    }
    t->received += len;
    return len;
  }

  // Curl calls this once the connection is up and before the request goes out, so refusing here
  // means no header or body has been sent. It is needed because a name can resolve to an address
  // other than the one expected.
  static int on_prereq(void* ud, char* primary_ip, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->connected = true;
    if (t->require_loopback_peer && (primary_ip == nullptr || !proxy::is_loopback_host(primary_ip))) {
      t->peer_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Opens the socket with close-on-exec set from the start, so a program started by another thread
  // cannot inherit it. A failed socket() gives -1, which curl takes as a bad socket.
  static curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* m = curl().multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Runs the exchange until `stop` holds or it ends.
  template <class Stop>
  void drive(Stop stop) {
    last_activity = std::chrono::steady_clock::now();
    while (!done && !stop()) {
      int running = 0;
      // An error of the multi handle itself yields no message for collect(), so a result is set
      // here; failure() maps it to internal.
      if (curl().multi_perform(multi, &running) != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      // Results are collected before the clock is checked, so an exchange that has just finished
      // is not reported as timed out.
      collect();
      if (done || stop()) break;
      const auto now = std::chrono::steady_clock::now();
      // Both limits end as curl's timeout code, so failure() sorts them by progress just like
      // curl's own timeouts.
      if (now > deadline || (stall && now - last_activity > *stall)) {
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      int fds = 0;
      curl().multi_poll(multi, nullptr, 0, kPollMs, &fds);
    }
  }

  Error failure(CURLcode rc) const {
    // Our own refusals come first: curl only reports that a callback stopped the transfer, which
    // would end up as internal.
    if (peer_refused) {
      return fail(ErrorKind::refused_scheme, "plain http reached an address that is not loopback");
    }
    if (head_too_large) return fail(ErrorKind::protocol, "response head too large");
    const std::string why = std::string(" (") + curl().easy_strerror(rc) + ")";
    long connect_code = 0;
    curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        // The furthest stage reached decides: head in means body, connected means head, otherwise
        // connect.
        if (head_done) return fail(ErrorKind::timeout_body, "timed out reading the body" + why);
        if (!connected) return fail(ErrorKind::timeout_connect, "timed out connecting" + why);
        return fail(ErrorKind::timeout_head, "timed out waiting for the response" + why);
      case CURLE_COULDNT_RESOLVE_HOST:
        return fail(ErrorKind::resolve_failed, "host not found" + why);
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return fail(ErrorKind::proxy_failed, "proxy failed" + why);
      case CURLE_COULDNT_CONNECT:
        // With a proxy in use, the connection that could not be made was the one to the proxy.
        if (via_proxy) return fail(ErrorKind::proxy_failed, "proxy unreachable" + why);
        return fail(ErrorKind::connect_failed, "connection failed" + why);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_USE_SSL_FAILED:
        return fail(ErrorKind::tls, "TLS failed" + why);
      case CURLE_SEND_ERROR:
        return fail(ErrorKind::send_failed, "sending failed" + why);
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        // Curl reports a refused tunnel as a receive error. A proxy answering 407 gives 407 / 100
        // = 4, not 2, so the proxy is named; connect_code 0 means no tunnel reply was seen.
        if (via_proxy && !connected && connect_code != 0 && connect_code / 100 != 2) {
          return fail(ErrorKind::proxy_failed, "proxy refused the tunnel" + why);
        }
        return fail(ErrorKind::receive_failed, "connection closed early" + why);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_RANGE_ERROR:
        return fail(ErrorKind::protocol, "malformed response" + why);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return fail(ErrorKind::refused_scheme, "scheme not allowed" + why);
      case CURLE_URL_MALFORMAT:
        return fail(ErrorKind::invalid_request, "malformed URL" + why);
      default:
        return fail(ErrorKind::internal, "transport failed" + why);
    }
  }
};

// ---- Response ----------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// A Response that has been moved from holds no Transfer, so its accessors and body readers must
// not be called.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return t_->status; }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const { return t_->fields; }

// Returns the first match when a field is repeated; headers() has them all in order of arrival.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : t_->fields) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const { return t_->content_length; }

// A length equal to the cap is allowed, and an unknown length is never over; on_write then
// enforces the cap as bytes arrive.
bool Response::announced_over(std::uint64_t cap) const { return t_->content_length && *t_->content_length > cap; }

Outcome<std::uint64_t> Response::stream_body(std::uint64_t cap, const std::function<bool(std::string_view)>& sink) {
  Transfer& t = *t_;
  if (t.body_taken) return fail(ErrorKind::invalid_request, "body already read");
  // Set before the length check, so a body refused for its announced length cannot be asked for
  // again with a larger cap.
  t.body_taken = true;
  if (announced_over(cap)) return fail(ErrorKind::too_large, "announced length exceeds the cap");
  t.reading_body = true;
  // Sink and cap must be in place before unpausing, because easy_pause can call on_write with the
  // held bytes before it returns.
  t.sink = &sink;
  t.cap = cap;
  if (!t.done && t.paused) {
    t.paused = false;
    const CURLcode rc = curl().easy_pause(t.easy, CURLPAUSE_CONT);
    // If on_write itself stopped the transfer, its flags say more than rc, so rc is not recorded.
    if (rc != CURLE_OK && !t.over_cap && !t.sink_refused) {
      t.done = true;
      t.result = rc;
    }
  }
  if (!t.over_cap && !t.sink_refused) {
    // Runs to the end of the exchange. If it ended during send(), this returns at once and the
    // result stored then is reported below.
    t.drive([] { return false; });
  }
  t.sink = nullptr;
  // The flags are checked before the result because a refused write also leaves a curl error,
  // which failure() would call internal.
  if (t.over_cap) return fail(ErrorKind::too_large, "body exceeds the cap");
  if (t.sink_refused) return fail(ErrorKind::aborted, "body refused by the reader");
  if (t.result != CURLE_OK) return t.failure(t.result);
  return t.received;
}

Outcome<Body> Response::read_body(std::size_t cap) {
  Body body;
  // The announced length is used for the buffer only when within the cap, so a server cannot cause
  // a huge allocation just by claiming a size.
  if (t_->content_length && *t_->content_length <= cap) {
    body.bytes.reserve(static_cast<std::size_t>(*t_->content_length));
  }
  const std::function<bool(std::string_view)> sink = [&body](std::string_view piece) {
    append_wiping(body.bytes, piece);
    return true;
  };
  auto n = stream_body(cap, sink);
  if (!n) return n.error();
  return body;
}

// ---- Client ------------------------------------------------------------

Outcome<Client> Client::create(ClientOptions options) {
  std::string why;
  // Must come first: curl() dereferences the table without a check and relies on this call having
  // succeeded.
  if (curl_api(&why) == nullptr) return fail(ErrorKind::internal, "transport could not start: " + why);
  if (options.total_timeout.count() <= 0) {
    return fail(ErrorKind::invalid_request, "total time limit must be positive");
  }
  if (options.connect_timeout && options.connect_timeout->count() <= 0) {
    return fail(ErrorKind::invalid_request, "connect time limit must be positive");
  }
  auto state = std::make_shared<State>();
  state->total_timeout = options.total_timeout;
  state->connect_timeout = options.connect_timeout;
  // The proxy settings are worked out once here, and send() uses only the stored ones.
  state->proxies = proxy::from_environment(options.environment ? options.environment : proxy::process_environment());
  if (!options.extra_ca_pem.empty()) {
    state->extra = read_certificates(options.extra_ca_pem);
    if (state->extra.empty()) return fail(ErrorKind::invalid_request, "extra CA certificates do not parse");
  }
  if (!options.extra_ca_pem.empty()) {
    // The extra byte is for the newline, which keeps the last built-in line apart from the
    // caller's first BEGIN line.
    state->trust.reserve(ca_bundle::pem().size() + options.extra_ca_pem.size() + 1);
    state->trust.append(ca_bundle::pem());
    state->trust.append("\n");
    state->trust.append(options.extra_ca_pem);
  }
  return Client(std::move(state));
}

const proxy::Settings& Client::proxy_settings() const { return s_->proxies; }

Outcome<Response> Client::send(const Request& request) const {
  // Builds the store on the first send, so that install_trust, which has no way to check it, is
  // given a usable one.
  if (s_->trusted() == nullptr) return fail(ErrorKind::internal, "trusted authorities could not be loaded");
  // From here every early return destroys the Transfer, which releases whatever has been set up so
  // far.
  auto t = std::make_unique<Transfer>();
  t->state = s_;

  // The address: scheme rules first, before anything is sent.
  t->url = curl().url();
  if (t->url == nullptr) return fail(ErrorKind::internal, "out of memory");
  // The flag lets schemes unknown to curl parse, so they are reported as a refused scheme and not
  // as a malformed URL.
  if (curl().url_set(t->url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(ErrorKind::invalid_request, "malformed URL");
  }
  const auto scheme = url_part(t->url, CURLUPART_SCHEME);
  if (!scheme) return fail(ErrorKind::invalid_request, "malformed URL");
  if (*scheme != "https" && *scheme != "http") return fail(ErrorKind::refused_scheme, "only https is allowed");
  const auto host = url_part(t->url, CURLUPART_HOST);
  if (!host || host->empty()) return fail(ErrorKind::invalid_request, "URL without a host");
  bool plain = false;
  if (*scheme == "http") {
    bool allowed = false;
    // When this rule grants access, the origin rule is not consulted, so the loopback check on the
    // address applies even if the origin would match too.
    if (request.plain_http == PlainHttp::loopback && proxy::is_loopback_host(*host)) {
      allowed = true;
      t->require_loopback_peer = true;
    }
    if (!allowed && !request.plain_http_origin.empty()) {
      CURLU* o = curl().url();
      if (o != nullptr && curl().url_set(o, CURLUPART_URL, request.plain_http_origin.c_str(), 0) == CURLUE_OK) {
        const auto os = url_part(o, CURLUPART_SCHEME);
        const auto oh = url_part(o, CURLUPART_HOST);
        const auto op = url_part(o, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        const auto port = url_part(t->url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        allowed = os == "http" && oh && ascii_iequal(*oh, *host) && op && port && *op == *port;
      }
      if (o != nullptr) curl().url_cleanup(o);
    }
    if (!allowed) return fail(ErrorKind::refused_scheme, "plain http is not allowed for this host");
    plain = true;
  }

  const auto total = request.total_timeout.value_or(s_->total_timeout);
  const auto connect = request.connect_timeout ? request.connect_timeout : s_->connect_timeout;
  // Zero must be refused, not passed on: curl takes 0 as "no limit" for its total timeout and as
  // its default for the connect timeout.
  if (total.count() <= 0 || (connect && connect->count() <= 0) ||
      (request.stall_timeout && request.stall_timeout->count() <= 0) ||
      (request.low_speed && (request.low_speed->bytes_per_second == 0 || request.low_speed->window.count() <= 0))) {
    return fail(ErrorKind::invalid_request, "time limits must be positive");
  }

  // Headers: ours only as given; curl's defaults that would change the
  // request (form content type, Expect) are switched off.
  bool has_content_type = false;
  bool has_expect = false;
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name)) return fail(ErrorKind::invalid_request, "invalid header name");
    if (!valid_header_value(h.value)) return fail(ErrorKind::invalid_request, "invalid header value");
    has_content_type |= ascii_iequal(h.name, "Content-Type");
    has_expect |= ascii_iequal(h.name, "Expect");
    std::string line;
    // The 2 is for ": ", so the line is built without a second allocation that could leave part of
    // a credential behind.
    line.reserve(h.name.size() + h.value.size() + 2);
    line.append(h.name);
    // "Name;" sends an empty field; "Name:" would remove it.
    line.append(h.value.empty() ? ";" : ": ");
    line.append(h.value);
    // Curl copies the line, so ours can be wiped. On failure it returns null and leaves the old
    // list intact, so the result goes to a separate variable and the Transfer can still free the
    // list.
    curl_slist* next = curl().slist_append(t->header_list, line.c_str());
    wipe(line);
    if (next == nullptr) return fail(ErrorKind::internal, "out of memory");
    t->header_list = next;
  }
  const bool post = request.method == Method::post;
  // A name with a colon and nothing after it tells curl to leave that header out. A POST without
  // its own fields gets both entries, a GET only "Expect:".
  for (const char* extra : {post && !has_content_type ? "Content-Type:" : nullptr, !has_expect ? "Expect:" : nullptr}) {
    if (extra == nullptr) continue;
    curl_slist* next = curl().slist_append(t->header_list, extra);
    if (next == nullptr) return fail(ErrorKind::internal, "out of memory");
    t->header_list = next;
  }

  const std::string proxy_url = proxy::choose(s_->proxies, *scheme, *host);
  // An empty choice means a direct connection; failure() uses this flag to blame the proxy or the
  // server.
  t->via_proxy = !proxy_url.empty();

  t->multi = multi_init_cloexec();
  t->easy = curl().easy_init();
  if (t->multi == nullptr || t->easy == nullptr) return fail(ErrorKind::internal, "transport could not start");
  CURL* e = t->easy;
  const std::string_view trust = s_->trust_pem();
  // NOCOPY makes curl read the PEM text in place; it belongs to the State or the built-in bundle,
  // which outlives the handle. Curl copies the blob struct itself, so a local is enough.
  curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_NOCOPY};
  bool set_ok = true;
  // Remembers any failure while the remaining options are still set, so one check after the last
  // option covers them all.
  auto opt = [&set_ok](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
  opt(curl().easy_setopt(e, CURLOPT_CURLU, t->url));
  opt(curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https"));
  // A redirect comes back to the caller as an ordinary response; following it here would skip the
  // scheme and host rules above.
  opt(curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  opt(curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  opt(curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  opt(curl().easy_setopt(e, CURLOPT_CAINFO, nullptr));
  opt(curl().easy_setopt(e, CURLOPT_CAPATH, nullptr));
  // Runs for each TLS context curl makes for the server. The context takes its own reference to
  // the shared store, so closing a connection does not free it.
  opt(curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &install_trust));
  opt(curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<State*>(s_.get())));
  opt(curl().easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr));
  opt(curl().easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr));
  opt(curl().easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob));
  // An empty proxy text turns off curl's own reading of the variables.
  opt(curl().easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str()));
  opt(curl().easy_setopt(e, CURLOPT_NOPROXY, ""));
  // Keeps the request's headers, such as Authorization, out of the CONNECT request, so the proxy
  // does not see them.
  opt(curl().easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)));
  // Without this, the proxy's reply to CONNECT would reach on_header, and its blank line would end
  // the head with the proxy's status in place of the server's.
  opt(curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  opt(curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())));
  if (connect) opt(curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect->count())));
  if (request.low_speed) {
    opt(curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed->bytes_per_second)));
    opt(curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->window.count())));
  }
  opt(curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list));
  opt(curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  // The callbacks keep this raw address. It stays valid when the unique_ptr moves into the
  // Response, since the Transfer itself does not move.
  opt(curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
  opt(curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write));
  opt(curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
  opt(curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq));
  opt(curl().easy_setopt(e, CURLOPT_PREREQDATA, t.get()));
  opt(curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket));
  opt(curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get()));
  if (post) {
    // POSTFIELDS is not copied by curl, so the Transfer keeps its own copy, which must not change
    // until the exchange ends. The explicit size lets the body contain NUL bytes.
    t->post_body = request.body;
    opt(curl().easy_setopt(e, CURLOPT_POST, 1L));
    opt(curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size())));
    opt(curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->post_body.data()));
  } else {
    opt(curl().easy_setopt(e, CURLOPT_HTTPGET, 1L));
  }
  if (!set_ok) return fail(ErrorKind::internal, "transport rejected an option");

  if (curl().multi_add_handle(t->multi, e) != CURLM_OK) {
    return fail(ErrorKind::internal, "transport could not start");
  }
  t->attached = true;
  // With a total limit of 15000 ms the deadline lies 17 seconds ahead, so curl's own timer
  // normally fires first.
  t->deadline = std::chrono::steady_clock::now() + total + kDeadlineSlack;
  if (request.stall_timeout) t->stall = *request.stall_timeout;

  Transfer& tr = *t;
  tr.drive([&tr] { return tr.head_done; });
  // A failure after the head is the body's: it shows when the body is read.
  if (tr.done && tr.result != CURLE_OK && !tr.head_done) return tr.failure(tr.result);
  // Catches an exchange that ended without a final head as well as a status line whose code could
  // not be read, which left status at 0.
  if (!tr.head_done || tr.status < 100 || tr.status > 999) {
    return fail(ErrorKind::protocol, "no response head");
  }
  // Curl reports -1 when the length is unknown, and content_length then stays empty.
  curl_off_t length = -1;
  if (curl().easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    tr.content_length = static_cast<std::uint64_t>(length);
  }
  return Response(std::move(t));
}

}  // namespace ortavi_platform::http
