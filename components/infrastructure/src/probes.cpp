/*
 * Tests whether an API address answers, or whether a model behind it returns text. run builds a
 * client and passes the request to run_with_client, which checks the address, key and model,
 * derives the endpoint, sends one request and reads the answer. Input that breaks the rules is
 * returned as an error before a report exists; once the exchange has begun, failures are put
 * inside a ProbeReport instead. Reply text is masked and shortened before it enters the report,
 * and the key in the request is wiped on return.
 */
#include "ortavi_infrastructure/probes.hpp"

#include <chrono>
#include <utility>

#include "ortavi_platform/proxy.hpp"
#include "ortavi_platform/secret.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/unicode_category.hpp"

namespace ortavi_infrastructure::probes {

namespace http = ortavi_platform::http;
namespace json = ortavi_platform::json;
namespace unicode = ortavi_platform::unicode;
namespace url = ortavi_platform::url;
using ortavi_domain::Subsystem;
using ortavi_platform::Result;

namespace {

constexpr const char* kClientMessage = "无法创建连接测试。";
constexpr const char* kUrlParseMessage = "请输入完整的 API 地址。";
constexpr const char* kUrlRuleMessage = "地址须为 HTTPS 或本机 HTTP，且不能包含用户名、密码、查询参数或片段。";
constexpr const char* kUrlProtocolMessage = "地址中的接口路径与所选协议不一致，请填写 API 基础地址。";
constexpr const char* kKeyMessage = "请填写用于本次测试的有效 API Key。";
constexpr const char* kModelMessage = "请填写本次测试的模型名称。";

AppError probe_error(std::string_view code, const char* message) {
  return ortavi_domain::raise(Subsystem::environment, code, message);
}

AppError status_error(int status) {
  if (status == 401 || status == 403) {
    return probe_error("PROBE_AUTH", "鉴权失败，请检查 Key 和模型访问权限。");
  }
  if (status == 404) {
    return probe_error("PROBE_NOT_FOUND", "接口或模型未找到，请检查地址、协议和模型名称。");
  }
  if (status == 429) {
    return probe_error("PROBE_RATE_LIMIT", "服务商返回限流或额度不足，请检查服务商状态。");
  }
  if (status >= 300 && status <= 399) {
    return probe_error("PROBE_REDIRECT", "地址返回重定向，请核对最终 API 地址后重试。");
  }
  // Takes what is left, such as 400 or 500.
  return probe_error("PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。");
}

AppError timeout_error() { return probe_error("PROBE_TIMEOUT", "请求超时；请检查代理、地址和服务商状态。"); }
AppError network_error() { return probe_error("PROBE_NETWORK", "连接失败；请检查 DNS、TLS、代理或服务商地址。"); }
AppError body_error() { return probe_error("PROBE_BODY", "响应读取失败或超时。"); }
AppError body_limit_error() { return probe_error("PROBE_BODY_LIMIT", "响应超过测试允许的大小。"); }
AppError invalid_response_error() {
  return probe_error("PROBE_INVALID_RESPONSE", "收到响应，但没有可验证的模型文本；请检查协议或服务商返回内容。");
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "/" + name, without building the string (GCC 12 warns on that temporary).
bool ends_with_segment(std::string_view s, std::string_view name) {
  // The strict size comparison guarantees a character before the name to look at. "/v1/responses"
  // matches "responses", while "/v1/myresponses" does not.
  return s.size() > name.size() && ends_with(s, name) && s[s.size() - name.size() - 1] == '/';
}

std::string_view endpoint_name(Protocol p) {
  switch (p) {
    case Protocol::responses:
      return "responses";
    case Protocol::anthropic:
      return "messages";
    case Protocol::chat_completions:
      return "chat/completions";
  }
  // Reached only by a value outside the enumerators.
  return "responses";
}

// A key or model: trimmed not empty, untrimmed within `max` bytes, valid
// UTF-8 and free of control characters (tab and line breaks included).
bool acceptable_text(std::string_view text, std::size_t max) {
  if (text.size() > max) return false;
  const auto chars = unicode::decode(text);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (unicode::is_control(c)) return false;
  }
  return !unicode::trim(text).empty();
}

// Wipes the request's key when the test ends, however it ends.
class KeyWiper {
 public:
  explicit KeyWiper(std::string& key) : key_(key) {}
  ~KeyWiper() { ortavi_platform::secret::wipe(key_); }
  KeyWiper(const KeyWiper&) = delete;
  KeyWiper& operator=(const KeyWiper&) = delete;

 private:
  // A reference, not a copy: the string must outlive the wiper, and what it holds at destruction
  // is what gets wiped.
  std::string& key_;
};

// The JSON body of a model test: compact, members in ascending byte order.
std::string request_body(Protocol protocol, std::string_view model) {
  json::Value body = json::Value::object();
  json::Value message = json::Value::object();
  message["content"] = kPrompt;
  message["role"] = "user";
  // The responses protocol takes the prompt directly as input; the other two take a list holding
  // the one user message. Each also names its token limit differently.
  switch (protocol) {
    case Protocol::responses:
      body["input"] = kPrompt;
      body["max_output_tokens"] = 128;
      body["model"] = model;
      body["store"] = false;
      // Without streaming the answer is one JSON document, which is what run_with_client parses.
      body["stream"] = false;
      break;
    case Protocol::anthropic:
      body["max_tokens"] = 128;
      body["messages"] = json::Value::array({message});
      body["model"] = model;
      body["stream"] = false;
      break;
    case Protocol::chat_completions:
      body["max_completion_tokens"] = 1024;
      body["messages"] = json::Value::array({message});
      body["model"] = model;
      body["stream"] = false;
      break;
  }
  return json::write(body);
}

// Control and invisible format characters (zero-width, bidi marks, soft
// hyphen, line and paragraph separators) other than line feeds dropped first,
// so that none can split the key; then every occurrence of `key` replaced,
// line feeds and combining marks inside an occurrence included (elsewhere
// marks stay: they belong to the text around them); then at most 300
// characters kept.
std::string clean_reply(std::string_view text, std::string_view key) {
  // Line feeds survive into the visible reply but are ignored when matching, hence two separate
  // predicates.
  auto dropped = [](char32_t c) { return c != U'\n' && (unicode::is_control(c) || unicode::is_invisible_format(c)); };
  auto skipped = [](char32_t c) { return c == U'\n' || unicode::is_combining_mark(c); };
  std::u32string kept_chars;
  for (char32_t c : unicode::decode_lossy(text)) {
    if (dropped(c)) continue;
    kept_chars.push_back(c);
  }
  std::u32string masked;
  std::u32string needle;
  for (char32_t c : unicode::decode_lossy(key)) {
    if (!dropped(c) && !skipped(c)) needle.push_back(c);
  }
  // An empty needle matches everywhere without advancing, so the search loop below would never
  // end.
  if (needle.empty()) {
    masked = kept_chars;
  } else {
    // The text without its line feeds and marks, and where each of its
    // characters stands.
    std::u32string flat;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < kept_chars.size(); ++i) {
      if (skipped(kept_chars[i])) continue;
      flat.push_back(kept_chars[i]);
      at.push_back(i);
    }
    // With kept_chars "ab\ncd" and needle "bc", flat is "abcd" and at is {0, 1, 3, 4}. The hit at
    // 1 copies "a", adds the label and sets from to at[2] + 1 = 4, so the result is "a[API Key]d".
    std::size_t from = 0;  // in kept_chars
    for (std::size_t hit = flat.find(needle); hit != std::u32string::npos;
         hit = flat.find(needle, hit + needle.size())) {
      // from never passes at[hit]: it stops right after the previous match and its marks, and a
      // matched character is never a mark, so the subtraction cannot wrap.
      masked.append(kept_chars, from, at[hit] - from);
      masked.append(U"[API Key]");
      from = at[hit + needle.size() - 1] + 1;
      // Marks drawn onto the key's last character belong to the key.
      while (from < kept_chars.size() && unicode::is_combining_mark(kept_chars[from])) ++from;
    }
    masked.append(kept_chars, from, std::u32string::npos);
    ortavi_platform::secret::wipe(flat.data(), flat.size() * sizeof(char32_t));
  }
  std::string out;
  std::size_t count = 0;
  for (char32_t c : masked) {
    // Cutting comes after masking; a key cut in half first would no longer match and its beginning
    // would show. The limit counts code points, the label's nine included.
    if (count == kMaxReplyChars) break;
    unicode::append_utf8(out, c);
    ++count;
  }
  // The working copies can hold key characters, so they are overwritten before their memory is
  // released.
  ortavi_platform::secret::wipe(kept_chars.data(), kept_chars.size() * sizeof(char32_t));
  ortavi_platform::secret::wipe(masked.data(), masked.size() * sizeof(char32_t));
  ortavi_platform::secret::wipe(needle.data(), needle.size() * sizeof(char32_t));
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A signed count of milliseconds always fits; a clock that went back reads 0.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives null both for a missing member and for a value that is no object, so lookups can be made
// on answers of any shape. The pointer refers into v and lasts only as long as v is unchanged.
const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool has_visible_text(std::string_view text) {
  for (char32_t c : unicode::decode_lossy(text)) {
    if (!unicode::is_white_space(c)) return true;
  }
  return false;
}

}  // namespace

// Copied, not built from literals in place: GCC 12's -Warray-bounds misreads
// the inlined short-string copy of a literal there.
const http::Header kContentType{"content-type", "application/json"};
const http::Header kAnthropicVersion{"anthropic-version", "2023-06-01"};
const http::Header kAccept{"accept", "application/json"};
// Asks the server for an uncompressed body, since the bytes are handed to the JSON parser as read.
const http::Header kAcceptIdentity{"accept-encoding", "identity"};

// These limits apply to run; a caller of run_with_client brings a client with its own.
http::ClientOptions client_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(25);
  return o;
}

// Accepts a base address or a complete endpoint. For responses, an empty path and "/v1" both
// become "/v1/responses". For anthropic, "/proxy" becomes "/proxy/v1/messages", whereas for
// chat_completions it becomes "/proxy/chat/completions".
Result<std::string> endpoint_for(Protocol protocol, const url::Url& address) {
  std::string p = address.pathname();
  while (!p.empty() && p.back() == '/') p.pop_back();
  const std::string_view name = endpoint_name(protocol);
  if (ends_with_segment(p, name)) return address.href();
  // The protocol's own name has already returned above, so a match here belongs to another
  // interface: "/v1/messages" with responses is refused rather than extended.
  for (std::string_view other : {"responses", "chat/completions", "messages", "models"}) {
    if (ends_with_segment(p, other)) {
      return probe_error("PROBE_URL_PROTOCOL", kUrlProtocolMessage);
    }
  }
  std::string prefix;
  if (p.empty()) {
    prefix = "/v1";
  } else if (protocol == Protocol::anthropic && !ends_with(p, "/v1")) {
    prefix = p + "/v1";
  } else {
    prefix = p;
  }
  // Changing a copy keeps the scheme, host and port of the address and leaves the caller's object
  // alone.
  url::Url target = address;
  target.set_pathname(prefix + "/" + std::string(name));
  return target.href();
}

// Extracts the model's text, or nothing when the answer has an unexpected shape, reports an error,
// is unfinished or holds only white space. The text is raw: clean_reply must run before it is
// shown.
std::optional<std::string> reply(Protocol protocol, const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  // A member "error" set to null is accepted, as a successful answer may carry it.
  if (const json::Value* error = member(answer, "error"); error != nullptr && !error->is_null()) {
    return std::nullopt;
  }
  std::string text;
  switch (protocol) {
    case Protocol::responses: {
      // Only a status string other than "completed" refuses the answer; a missing status is let
      // through.
      if (const json::Value* status = member(answer, "status");
          status != nullptr && status->is_string() && status->get_ref<const std::string&>() != "completed") {
        return std::nullopt;
      }
      const json::Value* output = member(answer, "output");
      if (output == nullptr || !output->is_array()) return std::nullopt;
      for (const json::Value& element : *output) {
        const json::Value* content = member(element, "content");
        // Output elements without a content list are passed over, and the text parts of the others
        // are joined in order.
        if (content == nullptr || !content->is_array()) continue;
        for (const json::Value& part : *content) {
          const json::Value* type = member(part, "type");
          const json::Value* t = member(part, "text");
          if (type == nullptr || *type != "output_text" || t == nullptr || !t->is_string()) continue;
          text += t->get_ref<const std::string&>();
        }
      }
      break;
    }
    case Protocol::anthropic: {
      const json::Value* content = member(answer, "content");
      if (content == nullptr || !content->is_array()) return std::nullopt;
      for (const json::Value& part : *content) {
        const json::Value* type = member(part, "type");
        const json::Value* t = member(part, "text");
        if (type == nullptr || *type != "text" || t == nullptr || !t->is_string()) continue;
        text += t->get_ref<const std::string&>();
      }
      break;
    }
    case Protocol::chat_completions: {
      const json::Value* choices = member(answer, "choices");
      if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
      const json::Value& first = choices->front();
      const json::Value* finish = member(first, "finish_reason");
      // A reply cut off by the token limit ends with "length", not "stop", and does not count as a
      // success.
      if (finish == nullptr || *finish != "stop") return std::nullopt;
      const json::Value* message = member(first, "message");
      const json::Value* content = message == nullptr ? nullptr : member(*message, "content");
      if (content == nullptr || !content->is_string()) return std::nullopt;
      text = content->get_ref<const std::string&>();
      break;
    }
  }
  if (!has_visible_text(text)) return std::nullopt;
  return text;
}

Result<ProbeReport> run(ProbeRequest&& request) {
  // Covers the return when no client can be created. Otherwise run_with_client, which receives the
  // same object by reference, wipes the key first and this repeats it harmlessly.
  KeyWiper wiper(request.key);
  auto client = http::Client::create(client_options());
  if (!client) return probe_error("PROBE_CLIENT", kClientMessage);
  return run_with_client(std::move(request), *client);
}

Result<ProbeReport> run_with_client(ProbeRequest&& request, const http::Client& client,
                                    const ortavi_platform::time::Clock& clock) {
  KeyWiper wiper(request.key);

  // The address.
  auto parsed = url::Url::parse(unicode::trim(request.base_url));
  if (!parsed) return probe_error("PROBE_URL", kUrlParseMessage);
  const url::Url& address = *parsed;
  const std::string host = address.hostname();
  const bool plain = address.scheme() == "http";
  // Plain HTTP passes only for these three host strings, compared as text without any name lookup.
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  // The size limit applies to the address as entered, surrounding white space included.
  if (!(address.scheme() == "https" || (plain && loopback)) || !address.has_host() || address.includes_credentials() ||
      address.query().has_value() || address.fragment().has_value() || request.base_url.size() > kMaxUrlBytes) {
    return probe_error("PROBE_URL", kUrlRuleMessage);
  }

  const bool model_test = request.kind == ProbeKind::model;
  std::string endpoint = address.href();
  // Both views point into the request's strings, so the request must stay unchanged until
  // clean_reply has used the key.
  std::string_view key;
  std::string_view model;
  if (model_test) {
    ORTAVI_ASSIGN(endpoint, endpoint_for(request.protocol, address));
    if (!acceptable_text(request.key, kMaxKeyBytes)) return probe_error("PROBE_KEY", kKeyMessage);
    if (!acceptable_text(request.model, kMaxModelBytes)) {
      return probe_error("PROBE_MODEL", kModelMessage);
    }
    key = unicode::trim(request.key);
    model = unicode::trim(request.model);
  }

  // The exchange.
  const auto started = std::chrono::steady_clock::now();
  ProbeReport report;
  // Stays "failed" unless a success branch replaces it, so error paths need only call finish.
  report.status = "failed";
  report.endpoint = endpoint;
  report.checked_at = ortavi_platform::time::format_offset(clock.now());
  // Each exit from the exchange goes through here, so the duration runs up to that moment and
  // covers reading and parsing the body.
  auto finish = [&](std::optional<AppError> error) {
    report.error = std::move(error);
    report.duration_ms = elapsed_ms(started);
    return report;
  };

  http::Request req;
  req.url = endpoint;
  req.plain_http = http::PlainHttp::loopback;
  if (model_test) {
    req.method = http::Method::post;
    req.body = request_body(request.protocol, model);
    req.headers.push_back(kContentType);
    // Only anthropic with api_key uses its own header; every other combination sends a bearer
    // token.
    if (request.protocol == Protocol::anthropic && request.auth == AuthMethod::api_key) {
      req.headers.push_back(http::sensitive_header("x-api-key", key));
    } else {
      req.headers.push_back(http::bearer(key));
    }
    if (request.protocol == Protocol::anthropic) {
      req.headers.push_back(kAnthropicVersion);
    }
  }
  req.headers.push_back(kAccept);
  req.headers.push_back(kAcceptIdentity);

  // Plain http carries the key in clear: it must go straight to the
  // loopback host, never to a proxy.
  if (plain && !ortavi_platform::proxy::choose(client.proxy_settings(), "http", host).empty()) {
    return finish(network_error());
  }

  auto response = client.send(req);
  if (!response) return finish(http::is_timeout(response.error()) ? timeout_error() : network_error());
  const int status = response->status();
  report.http_status = static_cast<std::uint16_t>(status);
  // Any HTTP status proves the address reachable, even 404 or 500; the number is kept in
  // http_status and the body is not read.
  if (!model_test) {
    report.status = "reachable";
    return finish(std::nullopt);
  }
  if (status < 200 || status > 299) return finish(status_error(status));

  auto body = response->read_body(kMaxBodyBytes);
  if (!body) {
    return finish(body.error().kind == http::ErrorKind::too_large ? body_limit_error() : body_error());
  }
  auto answer = json::parse_strict(body->bytes);
  if (!answer) return finish(invalid_response_error());
  auto text = reply(request.protocol, *answer);
  // Text that is not JSON and JSON without usable model text end in the same error.
  if (!text) return finish(invalid_response_error());
  report.status = "model_ok";
  // A service may echo the key in its reply, so the text is masked before it is stored, and the
  // raw copy is wiped after.
  report.reply = clean_reply(*text, key);
  ortavi_platform::secret::wipe(*text);
  return finish(std::nullopt);
}

}  // namespace ortavi_infrastructure::probes
