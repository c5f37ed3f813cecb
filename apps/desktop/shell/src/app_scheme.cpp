/*
 * Answers page requests from the compiled-in asset table. `answer` checks the method, then the
 * origin, then looks for an exact path, and only then decompresses the body. Success and failure
 * alike start from `with_policy`, which sets the shared headers.
 */
#include "corvana_shell/app_scheme.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace corvana_shell {
namespace {

SchemeAnswer with_policy(int status, std::string reason) {
  SchemeAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.content_type = "text/plain; charset=utf-8";
  a.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  return a;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin && uri[kOrigin.size()] == '/';
}

SchemeAnswer answer(std::string_view method, std::string_view uri, std::span<const Asset> table) {
  if (method != "GET") return with_policy(405, "Method Not Allowed");
  if (!is_app_uri(uri)) return with_policy(404, "Not Found");
  std::string_view path = uri.substr(kOrigin.size());
  // A query or fragment does not name another file.
  path = path.substr(0, path.find_first_of("?#"));
  auto it = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == path; });
  if (it == table.end()) return with_policy(404, "Not Found");

  SchemeAnswer a = with_policy(200, "OK");
  a.content_type = std::string(it->content_type);
  a.body.resize(it->original_size);
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter than
  // the table says is also refused.
  size_t out = a.body.size();
  if (BrotliDecoderDecompress(it->size, it->data, &out, reinterpret_cast<uint8_t*>(a.body.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out != it->original_size) {
    return with_policy(500, "Internal Server Error");
  }
  return a;
}

}  // namespace corvana_shell
