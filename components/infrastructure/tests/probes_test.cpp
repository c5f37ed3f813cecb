/*
 * Runs an API probe against local test servers and checks both the bytes that go out and the
 * report that comes back. Small helpers build the request, a client that trusts the server's
 * certificate, and a valid answer for each protocol. Failures take two routes: input that breaks a
 * rule makes the result itself an error and sends nothing, while trouble during the exchange gives
 * a successful result whose report has status "failed" and an error inside. The tests roughly
 * follow the probe's own path, from the exact request, endpoint and input rules through status,
 * transport and body limits to text extraction, masking, proxies and wiping of the key.
 */
#include "ortavi_infrastructure/probes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ortavi_domain/encode.hpp"
#include "ortavi_platform_testing/http_server.hpp"

namespace ortavi_infrastructure::probes {
namespace {

namespace http = ortavi_platform::http;
namespace json = ortavi_platform::json;
namespace time = ortavi_platform::time;
using namespace std::chrono_literals;
using ortavi_platform_testing::RecordedRequest;
using ortavi_platform_testing::Reply;
using ortavi_platform_testing::ServerOptions;
using ortavi_platform_testing::TestServer;
using ortavi_platform_testing::TrapProxy;

// The cleaning test below splits this text by hand in several rows, so a change here has to be
// repeated there.
constexpr const char* kKey = "sk-corvana-probe-0123456789";

// The map moves into the returned function, which therefore owns its data and can outlive the
// caller's. Names that aren't in it come back as unset, so proxy variables of the machine running
// the tests have no effect.
ortavi_platform::proxy::Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The test's own client settings, trusting the fixture's CA, with no proxy
// variables unless given.
http::Client client_for(const TestServer* site, std::map<std::string, std::string> env = {},
                        std::optional<std::chrono::milliseconds> total = std::nullopt) {
  // Starts from the options the probe itself uses and changes only what a test needs, so limits
  // and headers under test are the real ones.
  http::ClientOptions o = client_options();
  // Without a site no extra authority is trusted, and a TLS connection to a test server fails; the
  // untrusted certificate case is built that way.
  if (site != nullptr) o.extra_ca_pem = site->ca_pem();
  o.environment = env_of(std::move(env));
  // Tests with a stalling server pass a few hundred milliseconds here instead of waiting for the
  // full limit.
  if (total) o.total_timeout = *total;
  auto c = http::Client::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Fills in all the fields a model test needs with valid values, so a test changes just the one it
// is about. The defaults are the responses protocol with a bearer key.
ProbeRequest model_request(std::string base, Protocol protocol = Protocol::responses,
                           AuthMethod auth = AuthMethod::bearer) {
  ProbeRequest r;
  r.kind = ProbeKind::model;
  r.base_url = std::move(base);
  r.protocol = protocol;
  r.auth = auth;
  r.model = "gpt-test";
  r.key = kKey;
  return r;
}

// Leaves key and model empty, as this kind of probe needs neither.
ProbeRequest reach_request(std::string base) {
  ProbeRequest r;
  r.kind = ProbeKind::reachability;
  r.base_url = std::move(base);
  return r;
}

// Takes the request by value, so the key is wiped in this copy and the caller doesn't see it; the
// wiping test calls run_with_client directly for that reason.
ortavi_platform::Result<ProbeReport> probe(ProbeRequest r, const http::Client& client) {
  return run_with_client(std::move(r), client);
}

// A completed answer with the text at output[0].content[0]. Tests pass their own text to check
// what is made of it.
std::string responses_ok(std::string_view text = "OK") {
  json::Value v = {
      {"status", "completed"},
      {"output", json::Value::array({{{"content", json::Value::array({{{"type", "output_text"}, {"text", text}}})}}})}};
  return json::write(v);
}
// The same for the anthropic protocol, where text blocks sit directly in a top-level content
// array.
std::string anthropic_ok(std::string_view text = "OK") {
  json::Value v = {{"content", json::Value::array({{{"type", "text"}, {"text", text}}})}};
  return json::write(v);
}
// The finish reason "stop" is required here: ReplyExtraction shows that an answer without it
// yields no text.
std::string chat_ok(std::string_view text = "OK") {
  json::Value v = {{"choices", json::Value::array({{{"finish_reason", "stop"},
                                                    {"message", {{"role", "assistant"}, {"content", text}}}}})}};
  return json::write(v);
}

// A loopback port that refuses connections for as long as this lives: bound
// (IPv4 and, when free, IPv6) but never listening.
class ClosedPort {
 public:
  ClosedPort() {
    // Binding without listening is what gives the refusal: the kernel rejects connections, and the
    // port can't be handed to another program while the socket holds it.
    v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads
    // back which it was.
    EXPECT_EQ(::bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // "localhost" may resolve to ::1 as well, so the same port is held there if possible. The
    // result of the bind is ignored, because a host may lack IPv6 or have the port in use, and the
    // IPv4 side is enough.
    v6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port_);
    (void)::bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  ~ClosedPort() {
    ::close(v4_);
    // The descriptor stays -1 where the system offers no IPv6 socket.
    if (v6_ >= 0) ::close(v6_);
  }
  // A copy would close the same descriptors a second time, possibly after they had been given to
  // something else.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string text() const { return std::to_string(port_); }

 private:
  int v4_ = -1;
  int v6_ = -1;
  std::uint16_t port_ = 0;
};

// ---- the exact request ------------------------------------------------------

TEST(Probes, ModelRequestIsExactPerProtocol) {
  // The quotes belong to the value: this is a JSON string literal, spliced as it stands into the
  // expected bodies.
  const std::string prompt = R"("Reply with exactly OK. Do not use any tools.")";
  struct Case {
    Protocol protocol;
    AuthMethod auth;
    std::string path;
    std::string answer;
    std::string body;
    bool api_key_header;
  };
  // Bodies are compared byte for byte, with keys in alphabetical order and no spaces. The chat
  // form differs in more than its path: its limit is called max_completion_tokens and is 1024,
  // where the other two use 128.
  const std::vector<Case> cases = {
      {Protocol::responses, AuthMethod::bearer, "/v1/responses", responses_ok(),
       R"({"input":)" + prompt + R"(,"max_output_tokens":128,"model":"gpt-test","store":false,"stream":false})", false},
      // api_key is honoured only with anthropic.
      {Protocol::responses, AuthMethod::api_key, "/v1/responses", responses_ok(),
       R"({"input":)" + prompt + R"(,"max_output_tokens":128,"model":"gpt-test","store":false,"stream":false})", false},
      {Protocol::anthropic, AuthMethod::bearer, "/v1/messages", anthropic_ok(),
       R"({"max_tokens":128,"messages":[{"content":)" + prompt +
           R"(,"role":"user"}],"model":"gpt-test","stream":false})",
       false},
      {Protocol::anthropic, AuthMethod::api_key, "/v1/messages", anthropic_ok(),
       R"({"max_tokens":128,"messages":[{"content":)" + prompt +
           R"(,"role":"user"}],"model":"gpt-test","stream":false})",
       true},
      {Protocol::chat_completions, AuthMethod::api_key, "/v1/chat/completions", chat_ok(),
       R"({"max_completion_tokens":1024,"messages":[{"content":)" + prompt +
           R"(,"role":"user"}],"model":"gpt-test","stream":false})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.api_key_header ? " x-api-key" : " bearer"));
    TestServer site;
    site.on(c.path, Reply::json(c.answer));
    // Base, model and key all come with white space around them, while the checks below expect the
    // bare values in path, body and header.
    ProbeRequest r = model_request("  " + site.origin() + "\t", c.protocol, c.auth);
    r.model = " gpt-test\u00a0";  // a no-break space is trimmed too
    r.key = std::string(" ") + kKey + "  ";
    auto report = probe(std::move(r), client_for(&site));
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->status, "model_ok");
    EXPECT_EQ(report->endpoint, site.url(c.path));
    EXPECT_EQ(report->reply, "OK");
    EXPECT_EQ(report->http_status, 200);
    EXPECT_EQ(report->error, std::nullopt);

    const auto seen = site.requests();
    // Exactly one request: there is no preliminary check and no second try.
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& q = seen[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, c.path);
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_EQ(q.header("accept"), "application/json");
    EXPECT_EQ(q.header("accept-encoding"), "identity");
    // The key travels in one header only, so each branch also asserts that the other header is
    // absent.
    if (c.api_key_header) {
      EXPECT_EQ(q.header("x-api-key"), kKey);
      EXPECT_EQ(q.header("authorization"), std::nullopt);
    } else {
      EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(q.header("x-api-key"), std::nullopt);
    }
    // The version header goes with the protocol and not with the kind of key, so the anthropic
    // case with a bearer key carries it too.
    EXPECT_EQ(q.header("anthropic-version"),
              c.protocol == Protocol::anthropic ? std::optional<std::string>("2023-06-01") : std::nullopt);
  }
}

TEST(Probes, ReachabilityIsOneBareGetWithoutCredentials) {
  TestServer site;
  // A 401 is chosen on purpose: for this kind of probe any answer proves the server is there, and
  // the status is merely reported.
  site.on("/status/", Reply::text("hello", 401));
  ProbeRequest r = reach_request(site.url("/status/"));
  // Key, model and key method are all filled in although the probe doesn't need them, so the
  // checks at the end can show that none of them leaks into the request.
  r.key = kKey;
  r.model = "gpt-test";
  r.auth = AuthMethod::api_key;
  auto report = probe(std::move(r), client_for(&site));
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->status, "reachable");
  EXPECT_EQ(report->http_status, 401);
  EXPECT_EQ(report->endpoint, site.url("/status/"));
  EXPECT_EQ(report->reply, std::nullopt);
  EXPECT_EQ(report->error, std::nullopt);
  const auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/status/");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  // raw() is searched as well as the single headers, so the key would also be noticed in a header
  // nobody thought of, in the target or in the body.
  EXPECT_EQ(seen[0].raw().find(kKey), std::string::npos);
  EXPECT_EQ(seen[0].raw().find("gpt-test"), std::string::npos);
}

TEST(Probes, ReachabilityReportsAnyStatusAsReachable) {
  // With 302 the report shows that very status, so the redirect was taken as the answer and not
  // followed.
  for (int status : {200, 302, 404, 500}) {
    TestServer site;
    site.otherwise(Reply::text("x", status));
    auto report = probe(reach_request(site.origin()), client_for(&site));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->status, "reachable") << status;
    EXPECT_EQ(report->http_status, status);
    // Parsing turns a bare origin into one with the path "/". No API path is added for this kind.
    EXPECT_EQ(report->endpoint, site.origin() + "/");
  }
}

// ---- the endpoint -------------------------------------------------------------

TEST(Probes, EndpointTable) {
  struct Case {
    const char* base;
    Protocol protocol;
    const char* expected;  // nullptr: PROBE_URL_PROTOCOL
  };
  // Trailing slashes go first. A bare host gets /v1 and the resource name. With a path, responses
  // and chat append only the name (/openai gives /openai/responses), while anthropic also inserts
  // /v1 unless the last segment is exactly v1, which is why /xv1 becomes /xv1/v1/messages. A base
  // that already ends in another protocol's endpoint, or in /v1/models, is refused, since
  // appending to it would only form a path that can't work.
  const Case cases[] = {
      {"https://h", Protocol::responses, "https://h/v1/responses"},
      {"https://h/", Protocol::anthropic, "https://h/v1/messages"},
      {"https://h//", Protocol::chat_completions, "https://h/v1/chat/completions"},
      {"https://h/v1/", Protocol::chat_completions, "https://h/v1/chat/completions"},
      {"https://h/openai", Protocol::responses, "https://h/openai/responses"},
      {"https://h/claude", Protocol::anthropic, "https://h/claude/v1/messages"},
      {"https://h/v1", Protocol::anthropic, "https://h/v1/messages"},
      {"https://h/api", Protocol::responses, "https://h/api/responses"},
      {"https://h/api", Protocol::anthropic, "https://h/api/v1/messages"},
      {"https://h/api/v1", Protocol::anthropic, "https://h/api/v1/messages"},
      {"https://h/xv1", Protocol::anthropic, "https://h/xv1/v1/messages"},
      // Already the endpoint: as it is, its own trailing "/" kept.
      {"https://h/v1/messages", Protocol::anthropic, "https://h/v1/messages"},
      {"https://h/v1/responses/", Protocol::responses, "https://h/v1/responses/"},
      {"https://h:8443/x/chat/completions", Protocol::chat_completions, "https://h:8443/x/chat/completions"},
      {"https://h/v1/messages", Protocol::responses, nullptr},
      {"https://h/v1/responses", Protocol::chat_completions, nullptr},
      {"https://h/v1/chat/completions", Protocol::anthropic, nullptr},
      {"https://h/v1/models", Protocol::responses, nullptr},
      {"https://h/v1/models/", Protocol::anthropic, nullptr},
      {"https://h/v1/models", Protocol::chat_completions, nullptr},
      // "completions" alone is no endpoint name.
      {"https://h/v1/completions", Protocol::responses, "https://h/v1/completions/responses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = ortavi_platform::url::Url::parse(c.base);
    ASSERT_TRUE(u.ok());
    // Called directly with a parsed address, so the table needs neither a server nor a client.
    auto e = endpoint_for(c.protocol, *u);
    if (c.expected == nullptr) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().code, "PROBE_URL_PROTOCOL");
      EXPECT_EQ(e.error().message, "地址中的接口路径与所选协议不一致，请填写 API 基础地址。");
      EXPECT_TRUE(e.error().retryable);
    } else {
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(*e, c.expected);
    }
  }
}

TEST(Probes, ModelTestRequestsTheFormedEndpoint) {
  TestServer site;
  // Only this path has an answer registered, so the result depends on the slash being removed and
  // /v1 inserted exactly as in the table above.
  site.on("/claude/v1/messages", Reply::json(anthropic_ok()));
  auto report = probe(model_request(site.url("/claude/"), Protocol::anthropic), client_for(&site));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->status, "model_ok");
  EXPECT_EQ(report->endpoint, site.url("/claude/v1/messages"));
  ASSERT_EQ(site.request_count(), 1u);
  EXPECT_EQ(site.requests()[0].target, "/claude/v1/messages");
}

// ---- input rules ------------------------------------------------------------------

TEST(Probes, AddressRules) {
  // Both messages come under the code PROBE_URL: the first for text that is no absolute address at
  // all, the second for one that parses but isn't allowed.
  const std::string parse = "请输入完整的 API 地址。";
  const std::string rule = "地址须为 HTTPS 或本机 HTTP，且不能包含用户名、密码、查询参数或片段。";
  // Accepted addresses lead to a port that refuses, so PROBE_NETWORK in the report proves that the
  // address passed the rules and a connection was tried. No server is needed.
  const ClosedPort closed;
  const std::string port = closed.text();
  const std::string ok = "";  // accepted: the test ran (and found no listener)
  // Padded with spaces to exactly 2048 and 2049 bytes below. The second is refused although its
  // trimmed form is short, so the length is taken before trimming.
  const std::string long_base = "https://127.0.0.1:" + port + "/";
  struct Case {
    std::string base;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"  https://127.0.0.1:" + port + "/v1  ", ok},
      {long_base + std::string(2048 - long_base.size(), ' '), ok},
      {long_base + std::string(2049 - long_base.size(), ' '), rule},
      {"http://localhost:" + port, ok},
      {"http://LOCALHOST:" + port, ok},
      {"http://127.0.0.1:" + port, ok},
      {"http://127.1:" + port, ok},
      {"http://0x7f.0.0.1:" + port, ok},
      {"http://[::1]:" + port, ok},
      {"http://[0:0::1]:" + port, ok},
      {"http://127.0.0.2:" + port, rule},
      {"http://10.0.0.1:" + port, rule},
      {"http://192.168.1.10", rule},
      {"http://localhost.:" + port, rule},
      {"http://sub.localhost:" + port, rule},
      {"http://[::ffff:127.0.0.1]:" + port, rule},
      {"ftp://127.0.0.1/", rule},
      {"file:///etc/passwd", rule},
      {"https://user@127.0.0.1:" + port, rule},
      {"https://:pw@127.0.0.1:" + port, rule},
      {"https://127.0.0.1:" + port + "/?", rule},
      {"https://127.0.0.1:" + port + "/?a=b", rule},
      {"https://127.0.0.1:" + port + "/#", rule},
      {"https://127.0.0.1:" + port + "/#x", rule},
      {"", parse},
      {"   ", parse},
      {"127.0.0.1:8080/v1", parse},
      {"localhost:8080", rule},  // the scheme "localhost", no host
      {"api.example.com/v1", parse},
      {"https://", parse},
      {"https://exa mple.com", parse},
  };
  for (const Case& c : cases) {
    // The rules for the address are the same for both kinds, so each row runs twice.
    for (ProbeKind kind : {ProbeKind::reachability, ProbeKind::model}) {
      SCOPED_TRACE(c.base + (kind == ProbeKind::model ? " model" : " reachability"));
      // Built as a model request even for reachability, so key and model are valid and the address
      // alone decides.
      ProbeRequest r = model_request(c.base);
      r.kind = kind;
      auto report = probe(std::move(r), client_for(nullptr));
      if (c.message.empty()) {
        ASSERT_TRUE(report.ok()) << report.error().display();
        EXPECT_EQ(report->status, "failed");
        ASSERT_TRUE(report->error.has_value());
        EXPECT_EQ(report->error->code, "PROBE_NETWORK");
        EXPECT_EQ(report->http_status, std::nullopt);
      } else {
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().code, "PROBE_URL");
        EXPECT_EQ(report.error().message, c.message);
        EXPECT_TRUE(report.error().retryable);
      }
    }
  }
}

TEST(Probes, KeyAndModelRules) {
  TestServer site;
  site.otherwise(Reply::json(responses_ok()));
  const std::string key_msg = "请填写用于本次测试的有效 API Key。";
  const std::string model_msg = "请填写本次测试的模型名称。";
  struct Case {
    std::string key;
    std::string model;
    const char* code;  // nullptr: accepted
  };
  // The key may have 8192 bytes and the model 256, and one more is refused. Spaces around the key
  // are dropped, but a trailing line feed or carriage return is an error and isn't trimmed away,
  // so the control characters are looked for in the key as it was given. Characters outside ASCII
  // are fine in a model name.
  const std::vector<Case> cases = {
      {kKey, "m", nullptr},
      {std::string(8192, 'k'), std::string(256, 'm'), nullptr},
      {"  " + std::string(8190, 'k'), "m", nullptr},
      {std::string(8193, 'k'), "m", "PROBE_KEY"},
      {"", "m", "PROBE_KEY"},
      {"   ", "m", "PROBE_KEY"},
      {"\xe3\x80\x80", "m", "PROBE_KEY"},  // an ideographic space only
      {std::string(kKey) + "\n", "m", "PROBE_KEY"},
      {std::string(kKey) + "\r", "m", "PROBE_KEY"},
      {std::string("sk\t1"), "m", "PROBE_KEY"},
      {std::string("sk\x7f") + "1", "m", "PROBE_KEY"},
      {"sk\xc2\x85", "m", "PROBE_KEY"},  // U+0085
      {"sk\xc2\x9f", "m", "PROBE_KEY"},  // U+009F
      {"sk\xff", "m", "PROBE_KEY"},      // not UTF-8
      {kKey, std::string(257, 'm'), "PROBE_MODEL"},
      {kKey, "", "PROBE_MODEL"},
      {kKey, " \t ", "PROBE_MODEL"},
      {kKey, "gpt\x01", "PROBE_MODEL"},
      {kKey, "gpt\xc2\x80", "PROBE_MODEL"},
      {kKey, "模型", nullptr},
      {"", "", "PROBE_KEY"},  // the key is checked first
  };
  // Counts the rows that should reach the server, four in this table, for the comparison after the
  // loop.
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    // Shows only the length of the key, since some rows are thousands of bytes long.
    SCOPED_TRACE(std::to_string(c.key.size()) + "/" + c.model);
    if (c.code == nullptr) ++accepted;
    ProbeRequest r = model_request(site.origin());
    r.key = c.key;
    r.model = c.model;
    auto report = probe(std::move(r), client_for(&site));
    if (c.code == nullptr) {
      // The server gives the same valid answer to each request, so an accepted row has no other
      // reason to fail.
      ASSERT_TRUE(report.ok()) << report.error().display();
      EXPECT_EQ(report->status, "model_ok");
    } else {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error().code, c.code);
      EXPECT_EQ(report.error().message, std::string(c.code) == "PROBE_KEY" ? key_msg : model_msg);
      EXPECT_TRUE(report.error().retryable);
    }
  }
  // Refused inputs send nothing.
  EXPECT_EQ(site.request_count(), accepted);
}

TEST(Probes, AddressErrorWinsAndReachabilityIgnoresKeyAndModel) {
  // Address, key and model are all wrong here, and the address error is the one reported.
  ProbeRequest r = model_request("http://10.1.1.1/");
  r.key = "";
  r.model = "";
  auto refused = probe(std::move(r), client_for(nullptr));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "PROBE_URL");

  // The path belongs to no protocol's base and the key is empty, so the endpoint check, too, comes
  // before the key check.
  ProbeRequest p = model_request("https://h/v1/models");
  p.key = "";
  auto protocol = probe(std::move(p), client_for(nullptr));
  ASSERT_FALSE(protocol.ok());
  EXPECT_EQ(protocol.error().code, "PROBE_URL_PROTOCOL");

  TestServer site;
  site.otherwise(Reply::text("up"));
  // A model test refuses this path, but reachability asks for the address as it stands. The key
  // with a line feed and the overlong model go unnoticed, because this kind doesn't look at them.
  ProbeRequest q = reach_request(site.url("/v1/models"));
  q.key = "bad\nkey";
  q.model = std::string(300, 'm');
  auto reach = probe(std::move(q), client_for(&site));
  ASSERT_TRUE(reach.ok());
  EXPECT_EQ(reach->status, "reachable");
  EXPECT_EQ(reach->endpoint, site.url("/v1/models"));
}

// ---- outcomes -------------------------------------------------------------------------

TEST(Probes, StatusTable) {
  // The target of every redirect below. That it sees no connection at the end proves that none was
  // followed, and so that the key was not carried to another address.
  TestServer elsewhere;
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  // The range from 300 to 399 counts as redirect as a whole, up to the unassigned 399. Statuses
  // without a message of their own, such as 402 or 600, share PROBE_HTTP.
  const Case cases[] = {
      {401, "PROBE_AUTH", "鉴权失败，请检查 Key 和模型访问权限。"},
      {403, "PROBE_AUTH", "鉴权失败，请检查 Key 和模型访问权限。"},
      {404, "PROBE_NOT_FOUND", "接口或模型未找到，请检查地址、协议和模型名称。"},
      {429, "PROBE_RATE_LIMIT", "服务商返回限流或额度不足，请检查服务商状态。"},
      {301, "PROBE_REDIRECT", "地址返回重定向，请核对最终 API 地址后重试。"},
      {302, "PROBE_REDIRECT", "地址返回重定向，请核对最终 API 地址后重试。"},
      {307, "PROBE_REDIRECT", "地址返回重定向，请核对最终 API 地址后重试。"},
      {399, "PROBE_REDIRECT", "地址返回重定向，请核对最终 API 地址后重试。"},
      {400, "PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。"},
      {402, "PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。"},
      {500, "PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。"},
      {503, "PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。"},
      {600, "PROBE_HTTP", "服务商返回异常状态，请核对接口配置或稍后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer site;
    // A valid answer in the body: it must not be read.
    Reply answer = Reply::json(responses_ok(), c.status);
    if (c.status >= 300 && c.status <= 399) {
      answer.headers.emplace_back("Location", elsewhere.url("/v1/responses"));
    }
    site.otherwise(answer);
    auto report = probe(model_request(site.origin()), client_for(&site));
    // The exchange took place, so the result is a report; the bad status shows up inside it as a
    // failed state with an error.
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->status, "failed");
    EXPECT_EQ(report->http_status, c.status);
    EXPECT_EQ(report->reply, std::nullopt);
    ASSERT_TRUE(report->error.has_value());
    EXPECT_EQ(report->error->code, c.code);
    EXPECT_EQ(report->error->message, c.message);
    EXPECT_TRUE(report->error->retryable);
    // One request even for 429 and 503: the probe leaves trying again to the user.
    EXPECT_EQ(site.request_count(), 1u);
  }
  EXPECT_EQ(elsewhere.connection_count(), 0u);
}

TEST(Probes, TransportFailures) {
  {  // nothing listens
    const ClosedPort closed;
    const std::string base = "http://127.0.0.1:" + closed.text();
    // No certificate is needed, because the base is plain HTTP on loopback.
    auto report = probe(model_request(base), client_for(nullptr));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->status, "failed");
    EXPECT_EQ(report->error->code, "PROBE_NETWORK");
    EXPECT_EQ(report->error->message, "连接失败；请检查 DNS、TLS、代理或服务商地址。");
    EXPECT_EQ(report->http_status, std::nullopt);
    // The endpoint is reported even though nothing answered, so the user can see which address was
    // tried.
    EXPECT_EQ(report->endpoint, base + "/v1/responses");
  }
  {  // an untrusted certificate
    TestServer site;
    site.otherwise(Reply::json(responses_ok()));
    // The server is the usual one, but this client doesn't know its authority. The handshake fails
    // before a request is sent, so the key doesn't leave the client either.
    auto report = probe(model_request(site.origin()), client_for(nullptr));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->error->code, "PROBE_NETWORK");
    EXPECT_EQ(site.request_count(), 0u);
  }
  {  // no head in time
    TestServer site;
    Reply slow = Reply::json(responses_ok());
    // The stall is far longer than the 400 ms the client is given, so the time limit has to end
    // the wait.
    slow.stall_before_head = 3s;
    site.otherwise(slow);
    auto report = probe(model_request(site.origin()), client_for(&site, {}, 400ms));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->error->code, "PROBE_TIMEOUT");
    EXPECT_EQ(report->error->message, "请求超时；请检查代理、地址和服务商状态。");
    EXPECT_EQ(report->http_status, std::nullopt);
    // The lower bound leaves some slack under 400 ms for timer differences. The upper one, equal
    // to the stall, shows that the probe didn't sit it out.
    EXPECT_GE(report->duration_ms, 300u);
    EXPECT_LT(report->duration_ms, 3000u);
  }
  {  // a server that never answers, not even the handshake
    // Here even the TLS handshake gets no answer, and that wait ends in the same timeout code as a
    // missing head.
    TestServer site(ServerOptions{.silent = true});
    auto report = probe(reach_request(site.origin()), client_for(&site, {}, 400ms));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->error->code, "PROBE_TIMEOUT");
  }
  {  // the body stalls past the total limit
    TestServer site;
    Reply slow = Reply::json(responses_ok());
    // The head and five bytes of the body arrive first. The status is therefore known, and running
    // out of time now counts as a failed read of the body, not as PROBE_TIMEOUT.
    slow.stall_after_bytes = 5;
    slow.stall_for = 3s;
    site.otherwise(slow);
    auto report = probe(model_request(site.origin()), client_for(&site, {}, 600ms));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->error->code, "PROBE_BODY");
    EXPECT_EQ(report->error->message, "响应读取失败或超时。");
    EXPECT_EQ(report->http_status, 200);
  }
  {  // the body ends early
    TestServer site;
    Reply cut = Reply::json(responses_ok());
    // Announces ten bytes more than it sends. The JSON that arrives is complete, but a body
    // shorter than announced is still refused.
    cut.announced_length = cut.body.size() + 10;
    site.otherwise(cut);
    auto report = probe(model_request(site.origin()), client_for(&site));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->error->code, "PROBE_BODY");
  }
}

// A JSON answer of exactly `size` bytes holding model text.
std::string padded_answer(std::size_t size) {
  // The text comes before the padding, so a reader that stopped at the limit could have seen it
  // already. The size has to be at least that of head and tail together, because the subtraction
  // is unsigned.
  const std::string head = R"({"content":[{"type":"text","text":"OK"}],"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Probes, BodyCapIs256KiB) {
  // The flags choose how the length is made known: announced, chunked, or not at all. Only in the
  // first form could a check of the header be enough; in the other two the bytes have to be
  // counted while they arrive.
  struct Case {
    std::size_t size;
    bool chunked;
    bool no_length;
    const char* code;  // nullptr: model_ok
  };
  // 256 * 1024 = 262144 bytes are still accepted and one more is not, in each framing. The last
  // row is four times the limit, so the excess is more than a single trailing byte.
  const Case cases[] = {
      {262144, false, false, nullptr},
      {262145, false, false, "PROBE_BODY_LIMIT"},
      {262144, true, false, nullptr},
      {262145, true, false, "PROBE_BODY_LIMIT"},
      {262145, false, true, "PROBE_BODY_LIMIT"},
      {4 * 262144, true, false, "PROBE_BODY_LIMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : "") + (c.no_length ? " unannounced" : ""));
    TestServer site;
    Reply r = Reply::json(padded_answer(c.size));
    r.chunked = c.chunked;
    r.no_length = c.no_length;
    site.otherwise(r);
    auto report = probe(model_request(site.origin(), Protocol::anthropic), client_for(&site));
    ASSERT_TRUE(report.ok());
    if (c.code == nullptr) {
      EXPECT_EQ(report->status, "model_ok");
      EXPECT_EQ(report->reply, "OK");
    } else {
      EXPECT_EQ(report->status, "failed");
      ASSERT_TRUE(report->error.has_value());
      EXPECT_EQ(report->error->code, c.code);
      EXPECT_EQ(report->error->message, "响应超过测试允许的大小。");
      // The status survives in the report, since the head had already been read when the limit was
      // hit.
      EXPECT_EQ(report->http_status, 200);
    }
  }
}

TEST(Probes, ReplyExtraction) {
  // An empty optional means the answer holds no usable text, which run_with_client turns into
  // PROBE_INVALID_RESPONSE.
  struct Case {
    Protocol protocol;
    const char* answer;
    std::optional<std::string> text;
  };
  using P = Protocol;
  // Responses joins the output_text parts of all items, skipping other types and texts that aren't
  // strings: "O", "K" and "!" give "OK!". A status that is a string has to be "completed"; a
  // missing or non-string one is ignored. An error member of any value but null, even false, rules
  // the answer out. Anthropic joins its text blocks the same way. Chat takes the first choice
  // only, and only with finish reason "stop". Text of nothing but white space counts as none, yet
  // space around real text is kept.
  const std::vector<Case> cases = {
      // Responses
      {P::responses,
       R"({"status":"completed","output":[{"type":"reasoning"},{"content":[{"type":"output_text","text":"O"},{"type":"refusal","text":"no"},{"type":"output_text","text":7},{"type":"output_text","text":"K"}]},{"content":[{"type":"output_text","text":"!"}]}]})",
       "OK!"},
      {P::responses, R"({"output":[{"content":[{"type":"output_text","text":"OK"}]}]})", "OK"},
      {P::responses, R"({"status":7,"output":[{"content":[{"type":"output_text","text":"OK"}]}]})", "OK"},
      {P::responses, R"({"status":"incomplete","output":[{"content":[{"type":"output_text","text":"OK"}]}]})",
       std::nullopt},
      {P::responses, R"({"status":"completed","output":{}})", std::nullopt},
      {P::responses, R"({"status":"completed"})", std::nullopt},
      {P::responses, R"({"output":[{"content":"OK"}]})", std::nullopt},
      {P::responses, R"({"error":{"message":"x"},"output":[{"content":[{"type":"output_text","text":"OK"}]}]})",
       std::nullopt},
      {P::responses, R"({"error":null,"output":[{"content":[{"type":"output_text","text":" OK \n"}]}]})", " OK \n"},
      {P::responses, R"({"output":[{"content":[{"type":"output_text","text":" \n\t "}]}]})", std::nullopt},
      // Anthropic
      {P::anthropic,
       R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"O"},{"type":"text"},{"type":"text","text":"K"}]})",
       "OK"},
      {P::anthropic, R"({"content":[]})", std::nullopt},
      {P::anthropic, R"({"content":"OK"})", std::nullopt},
      {P::anthropic, R"({"error":false,"content":[{"type":"text","text":"OK"}]})", std::nullopt},
      {P::anthropic, R"({"error":null,"content":[{"type":"text","text":"OK"}]})", "OK"},
      {P::anthropic, R"({"content":[{"type":"text","text":"\u3000"}]})", std::nullopt},
      // Chat Completions
      {P::chat_completions,
       R"({"choices":[{"finish_reason":"stop","message":{"content":"OK"}},{"finish_reason":"stop","message":{"content":"no"}}]})",
       "OK"},
      {P::chat_completions, R"({"choices":[{"finish_reason":"length","message":{"content":"OK"}}]})", std::nullopt},
      {P::chat_completions, R"({"choices":[{"message":{"content":"OK"}}]})", std::nullopt},
      {P::chat_completions, R"({"choices":[]})", std::nullopt},
      {P::chat_completions, R"({"choices":[{"finish_reason":"stop","message":{"content":null}}]})", std::nullopt},
      {P::chat_completions, R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt},
      {P::chat_completions, R"({"error":null,"choices":[{"finish_reason":"stop","message":{"content":"OK"}}]})", "OK"},
      {P::chat_completions, R"({"error":"boom","choices":[{"finish_reason":"stop","message":{"content":"OK"}}]})",
       std::nullopt},
      // Another protocol's answer, or no object at all
      {P::chat_completions, R"({"content":[{"type":"text","text":"OK"}]})", std::nullopt},
      {P::anthropic, R"(["OK"])", std::nullopt},
      {P::responses, R"("OK")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Parsed here and passed to reply() directly, so the rows test the choice of text alone,
    // before any cleaning or masking.
    auto v = json::parse_strict(c.answer);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(reply(c.protocol, *v), c.text);
  }
}

TEST(Probes, ReplyIsCleanedForDisplay) {
  // Longer than the display limit, which cuts a reply to 300 characters.
  const std::string printable500(500, 'a');
  struct Case {
    std::string text;
    std::string shown;
  };
  // Line feeds stay, while tabs, carriage returns and other control characters go; of the escape
  // sequence only its printable rest "[0m" is left. Cutting comes after dropping: ten tabs, 299
  // letters and two wide characters come out as 299 letters and one wide character, 300 in all. A
  // key is found even when split by dropped characters or a line feed, but a text one character
  // short of it is left as it is.
  const std::vector<Case> cases = {
      {std::string("key ") + kKey + " and " + kKey + ".", "key [API Key] and [API Key]."},
      {printable500, std::string(300, 'a')},
      {"a\tb\r\nc\x1b[0m\x7f", "ab\nc[0m"},
      // Dropped characters are not counted; multi-byte characters count once.
      {std::string(10, '\t') + std::string(299, 'b') + "界界", std::string(299, 'b') + "界"},
      {"\xc2\x85"
       "ok\xc2\x9f",
       "ok"},
      // A key echoed with control characters or line feeds inside never shows.
      {"sk-corvana-\tprobe-0123456789!", "[API Key]!"},
      {"x sk-corvana-probe\x1b-01234\r56789\xc2\x85 y", "x [API Key] y"},
      {"sk-corvana-pro\nbe-0123456789\nnext", "[API Key]\nnext"},
      {"sk-corvana-probe-012345678", "sk-corvana-probe-012345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestServer site;
    site.otherwise(Reply::json(chat_ok(c.text)));
    ProbeRequest r = model_request(site.origin(), Protocol::chat_completions);
    // The key has spaces around it and the echoed text does not, so masking must work with the
    // trimmed key.
    r.key = std::string("  ") + kKey + " ";
    auto report = probe(std::move(r), client_for(&site));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->status, "model_ok");
    EXPECT_EQ(report->reply, c.shown);
  }
}

// A key echoed with an invisible character inside never shows: format
// characters are dropped, marks are passed over inside the key.
TEST(Probes, KeySplitByInvisibleCharactersIsMasked) {
  // All but the last two are dropped wherever they occur. The two combining marks are legitimate
  // in ordinary text, so they can only be passed over while the key is being matched.
  struct Kind {
    const char* name;
    const char* utf8;
  } kinds[] = {
      {"zero-width space", "\u200b"},
      {"zero-width non-joiner", "\u200c"},
      {"zero-width joiner", "\u200d"},
      {"word joiner", "\u2060"},
      {"soft hyphen", "\u00ad"},
      {"byte-order mark", "\ufeff"},
      {"line separator", "\u2028"},
      {"paragraph separator", "\u2029"},
      {"left-to-right mark", "\u200e"},
      {"right-to-left override", "\u202e"},
      {"first-strong isolate", "\u2068"},
      {"Arabic letter mark", "\u061c"},
      {"combining acute accent", "\u0301"},
      {"combining enclosing circle", "\u20dd"},
  };
  // Guards the table itself: a row lost in an edit fails here instead of silently narrowing the
  // test.
  ASSERT_EQ(std::size(kinds), 14u);
  const std::string key = kKey;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // After the first character, in the middle and before the last one. For this key of 27
    // characters that is 1, 13 and 26, so a match that handles only one end would be noticed.
    for (std::size_t at : {std::size_t{1}, key.size() / 2, key.size() - 1}) {
      // The character also follows the key directly, to check that nothing of it is left behind
      // next to the mask.
      const std::string echoed = "got " + key.substr(0, at) + k.utf8 + key.substr(at) + k.utf8 + " ok";
      TestServer site;
      site.otherwise(Reply::json(chat_ok(echoed)));
      ProbeRequest r = model_request(site.origin(), Protocol::chat_completions);
      r.key = key;
      auto report = probe(std::move(r), client_for(&site));
      ASSERT_TRUE(report.ok());
      ASSERT_TRUE(report->reply);
      // A mark after the key is drawn onto it and goes with it.
      EXPECT_EQ(*report->reply, "got [API Key] ok") << at;
    }
  }
  // Elsewhere combining marks stay with the text they belong to.
  TestServer site;
  // The counterpart: the accent on "cafe" stays because no key is involved, while the zero-width
  // space is dropped here as well.
  site.otherwise(Reply::json(chat_ok("cafe\u0301 \u200bok")));
  auto report = probe(model_request(site.origin(), Protocol::chat_completions), client_for(&site));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->reply, "cafe\u0301 ok");
}

TEST(Probes, UnusableAnswersAreInvalidResponses) {
  // In turn: no JSON, text after the document, two documents in a row, an empty body, an answer
  // cut off by its length limit, text of white space only, and a byte that isn't valid UTF-8. The
  // status is 200 for all of them, so only the body can be the cause.
  const std::vector<std::string> bodies = {
      "not json",
      chat_ok() + " x",
      chat_ok() + chat_ok(),
      "",
      R"({"choices":[{"finish_reason":"length","message":{"content":"OK"}}]})",
      chat_ok(" \n "),
      "{\"choices\":[{\"finish_reason\":\"stop\",\"message\":{\"content\":\"\xff\"}}]}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    TestServer site;
    site.otherwise(Reply::json(body));
    auto report = probe(model_request(site.origin(), Protocol::chat_completions), client_for(&site));
    ASSERT_TRUE(report.ok());
    // Whatever is wrong with the body, the user gets one and the same error, and a failed report
    // rather than a failed call.
    EXPECT_EQ(report->status, "failed");
    ASSERT_TRUE(report->error.has_value());
    EXPECT_EQ(report->error->code, "PROBE_INVALID_RESPONSE");
    EXPECT_EQ(report->error->message, "收到响应，但没有可验证的模型文本；请检查协议或服务商返回内容。");
    EXPECT_EQ(report->http_status, 200);
  }
  // White space after the document is fine.
  TestServer site;
  // The strict rule against trailing content is about content: JSON permits white space on either
  // side of the document.
  site.otherwise(Reply::json(" \n" + chat_ok() + " \r\n\t"));
  auto report = probe(model_request(site.origin(), Protocol::chat_completions), client_for(&site));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->status, "model_ok");
}

// ---- loopback and proxies -----------------------------------------------------------------

TEST(Probes, PlainHttpLoopbackFormsNeverUseAProxy) {
  // Poses as a proxy and remembers whether anyone connected; the last line of the test asks it.
  TrapProxy trap;
  // Several spellings at once, so the loopback rule can't pass merely because the one name the
  // client reads was left out.
  const std::map<std::string, std::string> proxies = {{"http_proxy", trap.url()},
                                                      {"HTTP_PROXY", trap.url()},
                                                      {"https_proxy", trap.url()},
                                                      {"ALL_PROXY", trap.url()},
                                                      {"all_proxy", trap.url()}};
  // Plain HTTP servers, one per address family, since the table below has addresses of both.
  TestServer v4(ServerOptions{.tls = false});
  TestServer v6(ServerOptions{.tls = false, .ipv6 = true});
  v4.otherwise(Reply::json(responses_ok()));
  v6.otherwise(Reply::json(responses_ok()));
  const std::string p4 = std::to_string(v4.port());
  const std::string p6 = std::to_string(v6.port());
  struct Case {
    std::string base;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"http://127.1:" + p4, "http://127.0.0.1:" + p4 + "/v1/responses"},
      {"http://127.0.0.1:" + p4 + "/", "http://127.0.0.1:" + p4 + "/v1/responses"},
      {"http://LOCALHOST:" + p4 + "/api", "http://localhost:" + p4 + "/api/responses"},
      {"http://[::1]:" + p6, "http://[::1]:" + p6 + "/v1/responses"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const http::Client client = client_for(nullptr, proxies);
    // Makes sure the client did pick up the proxy variables. Otherwise an untouched trap would say
    // nothing about the loopback rule.
    ASSERT_FALSE(client.proxy_settings().http.empty());
    auto report = probe(model_request(c.base), client);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->endpoint, c.endpoint);
    EXPECT_EQ(report->status, "model_ok") << (report->error ? report->error->display() : "");
    ++sent;
  }
  // Each probe reached one of the two servers directly, and exactly once.
  EXPECT_EQ(v4.request_count() + v6.request_count(), sent);
  for (const auto& q : v4.requests()) {
    // The key is sent over plain HTTP here, which is tolerable only because the connection stays
    // on this machine; that is why the proxy has to be left out.
    EXPECT_EQ(q.header("authorization"), std::string("Bearer ") + kKey);
  }
  EXPECT_FALSE(trap.contacted());
}

TEST(Probes, HttpsLoopbackAlsoBypassesTheProxy) {
  TrapProxy trap;
  TestServer site;
  site.otherwise(Reply::json(responses_ok()));
  // This time the client trusts the site's authority, so TLS works and the proxy variables are the
  // only thing that could send the request elsewhere.
  const http::Client client = client_for(&site, {{"https_proxy", trap.url()}, {"all_proxy", trap.url()}});
  auto report = probe(model_request(site.localhost_url("/")), client);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->status, "model_ok");
  EXPECT_FALSE(trap.contacted());
}

// ---- report and key ---------------------------------------------------------------------------

TEST(Probes, ReportTimeAndJsonForm) {
  TestServer site;
  site.otherwise(Reply::json(anthropic_ok()));
  // A quarter of a second, given in nanoseconds, to see how fractions are printed: as ".250",
  // while the whole second set further down prints no fraction at all.
  const auto at = time::UtcTime::from_civil({2026, 3, 4}, 5, 6, 7, 250000000);
  ASSERT_TRUE(at.has_value());
  // Fixes the time of the check in the report. The duration isn't predictable, so it gets only an
  // upper bound, the total time limit of 25 seconds.
  time::ManualClock clock(*at);
  auto report = run_with_client(model_request(site.origin(), Protocol::anthropic), client_for(&site), clock);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->checked_at, "2026-03-04T05:06:07.250+00:00");
  EXPECT_LT(report->duration_ms, 25000u);

  clock.set(*time::UtcTime::from_civil({2026, 3, 4}, 5, 6, 7));
  // A refused connection gives a report with the most empty fields, which is the interesting case
  // for the JSON form below.
  const ClosedPort closed;
  ProbeRequest r = reach_request("http://127.0.0.1:" + closed.text());
  auto failed = run_with_client(std::move(r), client_for(nullptr), clock);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->checked_at, "2026-03-04T05:06:07+00:00");
  // The measured value differs from run to run, so it is overwritten to make the whole text
  // comparable.
  failed->duration_ms = 3;
  // Status and reply that don't exist are written as null and not left out, so a reader finds the
  // same members in every report. The endpoint is taken from the report because its port changes
  // with each run.
  EXPECT_EQ(
      ortavi_domain::to_text(*failed),
      R"({"status":"failed","endpoint":")" + failed->endpoint +
          R"(","httpStatus":null,"durationMs":3,"checkedAt":"2026-03-04T05:06:07+00:00","reply":null,"error":{"code":"PROBE_NETWORK","message":"连接失败；请检查 DNS、TLS、代理或服务商地址。","retryable":true}})");
}

TEST(Probes, KeyIsWipedOnEveryPath) {
  TestServer site;
  site.otherwise(Reply::json(responses_ok()));
  const http::Client client = client_for(&site);
  // Covers the ways out of a probe: a full run, a refused address, an address that ends in another
  // interface, and below them an empty model and a reachability test that doesn't use its key.
  std::vector<ProbeRequest> requests = {model_request(site.origin()), model_request("http://10.0.0.1"),
                                        model_request(site.url("/v1/models"))};
  requests.push_back(model_request(site.origin()));
  requests.back().model = "";
  requests.push_back(reach_request(site.origin()));
  requests.back().key = kKey;
  // By reference, because the check is about the very object that was handed in. It must come back
  // without its key however early the probe stopped.
  for (ProbeRequest& r : requests) {
    (void)run_with_client(std::move(r), client);
    EXPECT_TRUE(r.key.empty());  // NOLINT(bugprone-use-after-move): wiped in place
  }
  // The same for run(), with an address that isn't one.
  ProbeRequest bad = model_request("not a url");
  (void)run(std::move(bad));
  EXPECT_TRUE(bad.key.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Probes, RunBuildsItsOwnClient) {
  // Plain HTTP, since run() offers no way to hand in the test server's authority. The loopback
  // rule makes that address acceptable.
  TestServer site(ServerOptions{.tls = false});
  site.otherwise(Reply::json(chat_ok("pong")));
  auto report =
      run(model_request("http://localhost:" + std::to_string(site.port()) + "/v1", Protocol::chat_completions));
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->status, "model_ok");
  EXPECT_EQ(report->reply, "pong");
  // Pins the real limits, 5 seconds to connect and 25 in total, which client_for replaces in the
  // stalling tests and which therefore wouldn't be noticed there if they changed.
  const http::ClientOptions o = client_options();
  EXPECT_EQ(o.connect_timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(o.total_timeout, std::chrono::milliseconds(25000));
}

}  // namespace
}  // namespace ortavi_infrastructure::probes
