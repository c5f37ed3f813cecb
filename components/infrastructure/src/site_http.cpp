// The relay key type and the HTTPS side of the balance and token-log queries.
#include <utility>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/site.hpp"
#include "ortavi_infrastructure/site_usage.hpp"
#include "ortavi_infrastructure/token_usage.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/url.hpp"

namespace ortavi_infrastructure::site {
namespace {

std::string join(std::string_view origin, std::string_view path) {
  std::string out;
  out.reserve(origin.size() + path.size());
  out.append(origin).append(path);
  return out;
}

namespace http = ortavi_platform::http;
using ortavi_domain::Subsystem;
using ortavi_platform::secret::SecretString;

AppError fail(std::string_view code, std::string message) {
  return ortavi_domain::raise(Subsystem::stores, code, std::move(message));
}

AppError key_refused() { return fail("INPUT_INVALID", "Key 不能为空、包含空白或控制字符，长度不能超过 4096 字节。"); }
// No HTTPS client could be built (the CA bundle or the transport failed).
AppError client_unavailable() { return fail("NETWORK_UNAVAILABLE", "无法初始化安全 HTTPS 客户端。"); }
AppError connection_failed() { return fail("NETWORK_UNAVAILABLE", "无法连接用量接口，请检查网络后重试。"); }

// The options may leave the clock null, which means the system clock.
const ortavi_platform::time::Clock& clock_of(const ortavi_platform::time::Clock* c) {
  return c ? *c : ortavi_platform::time::system_clock();
}

// Sends the request and hands back the response once its status is a 2xx.
Result<http::Response> exchange(const http::Client& client, const http::Request& req) {
  auto resp = client.send(req);
  if (!resp) return network_error(resp.error());
  ORTAVI_TRY(map_http_status(resp->status()));
  return std::move(resp).value();
}

}  // namespace

Result<Secret> Secret::make(std::string&& text) { return make(SecretString(std::move(text))); }

// The one place where text becomes a Secret, for typed keys and vault items alike: it must be
// non-empty, within kMaxBytes and without white space or control characters. "abc def" is refused,
// and so is a key pasted with a line break at its end; nothing is trimmed.
Result<Secret> Secret::make(SecretString text) {
  // The length first, so a huge text is not scanned.
  if (text.empty() || text.size() > kMaxBytes || ortavi_platform::unicode::has_control_or_white_space(text.view())) {
    // Cleared before the error is made, so the refused text is not held any longer.
    text.clear();
    return key_refused();
  }
  return Secret(std::move(text));
}

// Sorts a status into the codes that SiteService acts on. Only 401 says that the key is invalid
// and so gets it marked as such; 403, 429 and the rest leave its stored state alone. What no range
// covers, such as 404, ends as SITE_REQUEST_REJECTED.
Status map_http_status(int status) {
  if (status >= 200 && status <= 299) return {};
  if (status == 401) {
    return fail("KEY_INVALID", "Key 无效或已失效，请检查后更换。");
  }
  if (status == 403) {
    return fail("KEY_PERMISSION_DENIED", "此 Key 没有读取用量的权限；未将其标记为失效。");
  }
  if (status == 429) return fail("SITE_RATE_LIMITED", "用量查询过于频繁，请稍后重试。");
  // A redirect counts as a failure, so the target of a 302 that arrives here is not requested with
  // the key.
  if (status >= 300 && status <= 399) {
    return fail("SITE_REDIRECT_BLOCKED", "用量接口返回重定向，已阻止转发凭据。");
  }
  if (status >= 500 && status <= 599) {
    return fail("SITE_UNAVAILABLE", "站点暂时无法返回用量，请稍后重试。");
  }
  return fail("SITE_REQUEST_REJECTED", "站点未接受用量查询请求。");
}

AppError network_error(const http::Error& error) {
  if (http::is_timeout(error)) return fail("NETWORK_TIMEOUT", "额度查询超时，请稍后重试。");
  return connection_failed();
}

// Only the client is built here. The origin is not parsed until request(), so a malformed one
// shows up at the first query as NETWORK_UNAVAILABLE.
Result<HttpGateway> HttpGateway::make(GatewayOptions options) {
  auto client = http::Client::create(std::move(options.client));
  if (!client) return client_unavailable();
  return HttpGateway(std::move(client).value(), std::move(options.origin), options.clock);
}

// Builds the authorised GET for the balance; fetch_token_usage() takes it over and changes the
// URL.
Result<http::Request> HttpGateway::request(const Secret& key) const {
  auto url = ortavi_platform::url::Url::parse(join(origin_, kUsagePath));
  if (!url) return connection_failed();
  http::Request req;
  req.method = http::Method::get;
  req.url = url->href();
  req.headers.push_back(http::bearer(key.text()));
  req.headers.emplace_back("Accept", "application/json");
  return req;
}

// The status is settled before the body is read, so an error page is not parsed as a balance.
Result<KeyUsage> HttpGateway::fetch(const Secret& key) {
  ORTAVI_ASSIGN(http::Request req, request(key));
  ORTAVI_ASSIGN(http::Response resp, exchange(client_, req));
  auto too_large = [] { return fail("SITE_RESPONSE_TOO_LARGE", "用量响应超过 64 KiB 安全上限。"); };
  // An announced length over the cap is refused without reading. The capped read below catches a
  // body that announces none.
  if (resp.announced_over(site_usage::kMaxBytes)) return too_large();
  auto body = resp.read_body(site_usage::kMaxBytes);
  if (!body) {
    if (body.error().kind == http::ErrorKind::too_large) return too_large();
    return fail("NETWORK_READ_FAILED", "额度响应读取失败，请稍后重试。");
  }
  return site_usage::parse_usage(body->bytes, clock_of(clock_));
}

// Takes method, bearer and Accept header from request() and replaces the URL, so both queries
// authenticate alike. The size limit is that of the log, not of the balance.
Result<RecentTokenUsage> HttpGateway::fetch_token_usage(const Secret& key) {
  ORTAVI_ASSIGN(http::Request req, request(key));
  auto url = ortavi_platform::url::Url::parse(join(origin_, kTokenLogPath));
  if (!url) return connection_failed();
  req.url = url->href();
  ORTAVI_ASSIGN(http::Response resp, exchange(client_, req));
  if (resp.announced_over(token_usage::kMaxBytes)) {
    return fail("SITE_RESPONSE_TOO_LARGE", "站点用量响应超过大小限制。");
  }
  auto body = resp.read_body(token_usage::kMaxBytes);
  if (!body) {
    // An unannounced body past the cap, refused as the reader refuses it.
    if (body.error().kind == http::ErrorKind::too_large) {
      return fail("TOKEN_USAGE_INVALID", "Token 日志响应格式不受支持。");
    }
    return fail("NETWORK_READ_FAILED", "Token 日志读取失败，请稍后重试。");
  }
  return token_usage::parse(body->bytes, clock_of(clock_));
}

// The key is wrapped before anything can fail, so an early return does not leave it in the plain
// parameter. The client is built before the key is checked: if both are bad, the client's error is
// reported.
Result<KeyUsage> fetch_key_usage(std::string key, const GatewayOptions& options) {
  SecretString text(std::move(key));
  ORTAVI_ASSIGN(HttpGateway gateway, HttpGateway::make(options));
  ORTAVI_ASSIGN(Secret secret, Secret::make(std::move(text)));
  return gateway.fetch(secret);
}

Result<RecentTokenUsage> fetch_recent_token_usage(std::string key, const GatewayOptions& options) {
  SecretString text(std::move(key));
  ORTAVI_ASSIGN(HttpGateway gateway, HttpGateway::make(options));
  ORTAVI_ASSIGN(Secret secret, Secret::make(std::move(text)));
  return gateway.fetch_token_usage(secret);
}

}  // namespace ortavi_infrastructure::site
