/*
 * Fills a CurlApi table with function pointers looked up by name in libcurl.so.4. curl_api passes
 * two callbacks to the shared library loader: bind_all pairs each symbol with its table slot, and
 * start runs curl's global initialisation through that table and reports the outcome as text.
 */
#include "curl_api.hpp"

#include "ortavi_platform/shared_library.hpp"

namespace ortavi_platform::http {
namespace {

void bind_all(shared_library::Binder& bind, CurlApi& api) {
  bind("curl_global_init", api.global_init);
  bind("curl_easy_init", api.easy_init);
  bind("curl_easy_cleanup", api.easy_cleanup);
  bind("curl_easy_setopt", api.easy_setopt);
  bind("curl_easy_getinfo", api.easy_getinfo);
  bind("curl_easy_pause", api.easy_pause);
  bind("curl_easy_strerror", api.easy_strerror);
  bind("curl_free", api.free);
  bind("curl_multi_init", api.multi_init);
  bind("curl_multi_add_handle", api.multi_add_handle);
  bind("curl_multi_remove_handle", api.multi_remove_handle);
  bind("curl_multi_cleanup", api.multi_cleanup);
  bind("curl_multi_info_read", api.multi_info_read);
  bind("curl_multi_perform", api.multi_perform);
  bind("curl_multi_poll", api.multi_poll);
  bind("curl_slist_append", api.slist_append);
  bind("curl_slist_free_all", api.slist_free_all);
  bind("curl_url", api.url);
  bind("curl_url_cleanup", api.url_cleanup);
  bind("curl_url_get", api.url_get);
  bind("curl_url_set", api.url_set);
}

// Empty text means success; otherwise the text names the failed call and curl's reason. It calls
// through the table, so global_init and easy_strerror must be bound before it runs.
std::string start(const CurlApi& api) {
  const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  return rc == CURLE_OK ? std::string() : std::string("curl_global_init: ") + api.easy_strerror(rc);
}

}  // namespace

const CurlApi* curl_api(std::string* why) {
  return shared_library::functions<CurlApi>("libcurl.so.4", bind_all, start, why);
}

}  // namespace ortavi_platform::http
