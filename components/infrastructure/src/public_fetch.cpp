/*
 * Builds a client for one request, sends it and returns the body, folding every failure it checks
 * for into nullopt.
 */
#include "public_fetch.hpp"

#include <utility>

namespace ortavi_infrastructure::public_fetch {

namespace http = ortavi_platform::http;

std::optional<std::string> body(const Request& request) {
  http::ClientOptions co;
  co.total_timeout = request.limit;
  co.extra_ca_pem = request.extra_ca_pem;
  auto client = http::Client::create(co);
  if (!client) return std::nullopt;
  http::Request req;
  req.url = request.url;
  req.headers = request.headers;
  auto resp = client->send(req);
  if (!resp) return std::nullopt;
  // Only 4xx and 5xx are refused: a 304 that gets this far still has its body returned.
  if (resp->status() >= 400 && resp->status() <= 599) return std::nullopt;
  auto body = resp->read_body(request.body_cap);
  if (!body) return std::nullopt;
  return std::move(body->bytes);
}

}  // namespace ortavi_infrastructure::public_fetch
