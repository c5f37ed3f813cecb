/*
 * Turns JSON command arguments into typed requests through Request<P>::from_command and checks
 * either the values that come out or the fault text that comes back. Payload texts are spliced
 * into a standard envelope, parsed strictly and then read as the payload type P, while the
 * envelope tests supply the whole argument text themselves. Two tables pair each input with a part
 * of the expected fault, and the tests around them pin down field values, which of several faults
 * is reported, that values stay out of fault texts, and repeated keys in raw text. The tests share
 * no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_desktop/launch_commands.hpp"
#include "ortavi_desktop/profile_commands.hpp"
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_infrastructure/probes.hpp"

namespace ortavi_desktop {
namespace {

using namespace profile_commands;
using namespace update_commands;
using namespace launch_commands;
using ortavi_infrastructure::probes::ProbeRequest;

// The id put into each payload test's envelope, and the one ValuesAsRead expects back as
// request_id. Its form is not significant: the envelope table also accepts "not a uuid" and an
// empty string.
constexpr std::string_view kId = "5f0c6b0e-8a5c-4a52-9d3e-0b1f3f0e7a11";

// A text the strict parser refuses is recorded as a failure with the text itself, and the caller
// goes on with a default Value. EXPECT is needed here because the ASSERT macros return without a
// value and so do not compile in a function that returns one.
json::Value parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The payload goes in as raw JSON, not as a quoted string, so its spelling reaches the parser
// unchanged: -0, 1e0 and 18446744073709551616 are each told apart later. A payload of [] gives
// {"request":{"requestId":"...","payload":[]}}. The argument must therefore be one complete JSON
// value.
json::Value args_with_payload(std::string_view payload) {
  return parse(R"({"request":{"requestId":")" + std::string(kId) + R"(","payload":)" + std::string(payload) + "}}");
}

// P appears only in the result, so callers have to name it, as in read<SaveProfile>(...). The
// command name has no part in choosing the type; it shows up in the prefix of a fault text.
template <class P>
Result<Request<P>> read(std::string_view payload, std::string_view command = "cmd") {
  return Request<P>::from_command(args_with_payload(payload), command);
}

using Reader = std::function<Status(const json::Value&)>;
// Hides P behind one function type so that rows for different payload types fit into a single
// array. The value read is dropped and only success or the error survives, which is why field
// values have a test of their own.
template <class P>
Reader reader() {
  return [](const json::Value& args) -> Status {
    auto r = Request<P>::from_command(args, "cmd");
    // The error is moved out of the result, so r must not be used after this line.
    if (!r.ok()) return std::move(r).error();
    return {};
  };
}

// One row of the payload table. The strings are literals and outlive the table, so plain pointers
// are enough; what names the row in a failure message, since all rows run inside one test.
struct Case {
  const char* what;
  Reader read;
  const char* payload;
  const char* fault;  // a part of the fault text; nullptr when the payload reads
};

// The table covers acceptance and refusal only. A payload struct reads from an object or from an
// array in declaration order. An object may leave optional keys out, but an array needs every
// position: SaveProfile without its key reads as an object, while five elements instead of six are
// refused and the absent ones have to be written as null.
TEST(PayloadReaders, Table) {
  // Numbers are judged by spelling: 18446744073709551615, the largest 64-bit value, reads, one
  // more does not, and 1.0 or 1e0 count as floating point although they are whole. Names of
  // variants match exactly, so "Codex", "codex " and "claude-code" are refused. A profile kind may
  // also be an object with a single tag whose value is null; two tags, no tag or another value
  // make it an invalid enum.
  const Case cases[] = {
      // Empty
      {"empty object", reader<Empty>(), "{}", nullptr},
      {"empty array", reader<Empty>(), "[]", nullptr},
      {"empty as null", reader<Empty>(), "null", "invalid type: null, expected struct Empty"},
      {"empty with member", reader<Empty>(), R"({"a":1})", "unknown field `a` of Empty, there are no fields"},
      {"empty non-empty array", reader<Empty>(), "[null]", "invalid length 1, expected struct Empty with 0 elements"},
      {"empty as string", reader<Empty>(), R"("")", "invalid type: string"},

      // unsigned 64-bit integers
      {"generation 0", reader<CredentialGeneration>(), R"({"expectedGeneration":0})", nullptr},
      {"generation max", reader<CredentialGeneration>(), R"({"expectedGeneration":18446744073709551615})", nullptr},
      {"generation max+1", reader<CredentialGeneration>(), R"({"expectedGeneration":18446744073709551616})",
       "expected an unsigned 64-bit integer"},
      {"generation negative", reader<CredentialGeneration>(), R"({"expectedGeneration":-1})",
       "invalid type: signed integer"},
      {"generation -0", reader<CredentialGeneration>(), R"({"expectedGeneration":-0})", "invalid type: signed integer"},
      {"generation 1.0", reader<CredentialGeneration>(), R"({"expectedGeneration":1.0})",
       "invalid type: floating point"},
      {"generation 1e0", reader<CredentialGeneration>(), R"({"expectedGeneration":1e0})",
       "invalid type: floating point"},
      {"generation string", reader<CredentialGeneration>(), R"({"expectedGeneration":"1"})", "invalid type: string"},
      {"generation null", reader<CredentialGeneration>(), R"({"expectedGeneration":null})", "invalid type: null"},
      {"generation missing", reader<CredentialGeneration>(), "{}", "missing field `expectedGeneration`"},

      // booleans and strings
      {"save key", reader<SaveSiteKey>(), R"({"key":"","expectedGeneration":3,"saveUnverified":true})", nullptr},
      {"saveUnverified as 1", reader<SaveSiteKey>(), R"({"key":"k","expectedGeneration":3,"saveUnverified":1})",
       "invalid type: unsigned integer, expected a boolean at `payload.saveUnverified`"},
      {"activate as string", reader<SaveProfile>(),
       R"({"agentId":"codex","revision":"r","model":"m","activate":"true"})",
       "expected a boolean at `payload.activate`"},
      {"revision as number", reader<ProfileRequest>(), R"({"agentId":"codex","revision":7})",
       "expected a string at `payload.revision`"},
      {"empty revision", reader<ProfileRequest>(), R"({"agentId":"codex","revision":""})", nullptr},
      {"unknown key", reader<ProfileRequest>(), R"({"agentId":"codex","revision":"","extra":1})",
       "unknown field `extra` of ProfileRequest, expected one of `agentId`, `revision`"},

      // agent identifiers
      {"claude_code", reader<AgentRequest>(), R"({"agentId":"claude_code"})", nullptr},
      {"claude-code", reader<AgentRequest>(), R"({"agentId":"claude-code"})",
       "unknown variant, expected one of `codex`, `claude_code`"},
      {"Codex", reader<LaunchRequest>(), R"({"agentId":"Codex"})", "unknown variant"},
      {"codex blank", reader<ChooseSource>(), R"({"agentId":"codex "})", "unknown variant"},
      {"agent as number", reader<ChooseSource>(), R"({"agentId":0})", "invalid type: unsigned integer"},

      // profile kinds
      {"kind site", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":"site"})", nullptr},
      {"kind tagged", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":{"original":null}})",
       nullptr},
      {"kind case", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":"Site"})",
       "unknown variant, expected one of `site`, `original` at `payload.kind`"},
      {"kind blanks", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":" site"})",
       "unknown variant"},
      {"kind tag with value", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":{"site":1}})",
       "invalid enum"},
      {"kind two tags", reader<SwitchProfile>(),
       R"({"agentId":"codex","revision":"r","kind":{"original":null,"site":null}})", "invalid enum"},
      {"kind empty map", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":{}})", "invalid enum"},
      {"kind unknown tag", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r","kind":{"Site":null}})",
       "unknown variant"},
      {"kind missing", reader<SwitchProfile>(), R"({"agentId":"codex","revision":"r"})", "missing field `kind`"},
      {"note", reader<NoteProfile>(), R"({"agentId":"opencode","revision":"r","kind":"original","note":"备注"})",
       nullptr},

      // platforms
      {"win-x64", reader<DownloadRequest>(), R"({"platform":"win-x64"})", nullptr},
      {"mac-arm64", reader<DownloadRequest>(), R"({"platform":"mac-arm64"})", nullptr},
      {"underscore platform", reader<DownloadRequest>(), R"({"platform":"mac_arm64"})",
       "unknown variant, expected one of `mac-arm64`, `mac-x64`, `win-x64`"},

      // SaveProfile optionals and the sequence form
      {"save without optionals", reader<SaveProfile>(),
       R"({"agentId":"codex","revision":"r","model":"m","activate":false})", nullptr},
      {"save key null", reader<SaveProfile>(),
       R"({"agentId":"codex","revision":"r","key":null,"model":"m","activate":false})", nullptr},
      {"advanced array", reader<SaveProfile>(),
       R"({"agentId":"codex","revision":"r","model":"m","activate":false,"advanced":[]})",
       "invalid type: sequence, expected a map at `payload.advanced`"},
      {"advanced string", reader<SaveProfile>(),
       R"({"agentId":"codex","revision":"r","model":"m","activate":false,"advanced":"{}"})", "expected a map"},
      {"sequence of six", reader<SaveProfile>(), R"(["codex","r",null,"m",true,null])", nullptr},
      {"sequence of five", reader<SaveProfile>(), R"(["codex","r",null,"m",true])",
       "invalid length 5, expected struct SaveProfile with 6 elements"},
      {"sequence of seven", reader<SaveProfile>(), R"(["codex","r",null,"m",true,null,null])", "invalid length 7"},
      {"sequence wrong kind", reader<SaveProfile>(), R"(["codex","r",null,"m","yes",null])",
       "expected a boolean at `payload.activate`"},
      {"test without key", reader<TestProfile>(), R"({"agentId":"codex","revision":"r","model":"m"})", nullptr},
      {"test without model", reader<TestProfile>(), R"({"agentId":"codex","revision":"r","key":"k"})",
       "missing field `model`"},

      // UpdateSettings and its patch
      {"patch empty", reader<UpdateSettings>(), R"({"expectedRevision":4,"patch":{}})", nullptr},
      {"patch six nulls", reader<UpdateSettings>(),
       R"({"expectedRevision":4,"patch":{"scanOnStartup":null,"rememberPage":null,"lastRoute":null,"locale":null,"inferenceBaseUrl":null,"defaultModel":null}})",
       nullptr},
      {"patch sequence", reader<UpdateSettings>(), R"({"expectedRevision":4,"patch":[true,null,null,"en",null,null]})",
       nullptr},
      {"patch unknown key", reader<UpdateSettings>(), R"({"expectedRevision":4,"patch":{"theme":"dark"}})",
       "unknown field `theme` of SettingsPatch, expected one of `scanOnStartup`, `rememberPage`, `lastRoute`, "
       "`locale`, `inferenceBaseUrl`, `defaultModel` at `payload.patch`"},
      {"patch wrong kind", reader<UpdateSettings>(), R"({"expectedRevision":4,"patch":{"rememberPage":"yes"}})",
       "expected a boolean at `payload.patch.rememberPage`"},
      {"patch as null", reader<UpdateSettings>(), R"({"expectedRevision":4,"patch":null})",
       "invalid type: null, expected struct SettingsPatch at `payload.patch`"},
      {"without patch", reader<UpdateSettings>(), R"({"expectedRevision":4})", "missing field `patch`"},

      // ProbeRequest: all six keys required, empty strings are values
      {"probe all empty", reader<ProbeRequest>(),
       R"({"kind":"reachability","baseUrl":"","protocol":"chat_completions","auth":"api_key","model":"","key":""})",
       nullptr},
      {"probe without key", reader<ProbeRequest>(),
       R"({"kind":"reachability","baseUrl":"","protocol":"responses","auth":"bearer","model":""})",
       "missing field `key`"},
      {"probe protocol", reader<ProbeRequest>(),
       R"({"kind":"model","baseUrl":"","protocol":"chat-completions","auth":"bearer","model":"","key":""})",
       "unknown variant, expected one of `responses`, `anthropic`, `chat_completions`"},
      {"probe auth", reader<ProbeRequest>(),
       R"({"kind":"model","baseUrl":"","protocol":"anthropic","auth":"Bearer","model":"","key":""})",
       "expected one of `bearer`, `api_key`"},
      {"probe kind", reader<ProbeRequest>(),
       R"({"kind":"models","baseUrl":"","protocol":"anthropic","auth":"bearer","model":"","key":""})",
       "expected one of `reachability`, `model`"},

      // the remaining payloads
      {"preview", reader<ReadPreview>(), R"({"sourceId":"s","expectedContentHash":"h"})", nullptr},
      {"preview missing hash", reader<ReadPreview>(), R"({"sourceId":"s"})", "missing field `expectedContentHash`"},
      {"source", reader<SourceRequest>(), R"({"sourceId":"s"})", nullptr},
      {"install", reader<InstallRequest>(), R"({"version":"0.1.4"})", nullptr},
      {"install version null", reader<InstallRequest>(), R"({"version":null})",
       "invalid type: null, expected a string"},
      {"web link", reader<WebLink>(), R"x({"url":"javascript:alert(1)"})x", nullptr},
      {"external link", reader<ExternalLink>(), R"({"destination":"nowhere"})", nullptr},
  };
  for (const Case& c : cases) {
    Status st = c.read(args_with_payload(c.payload));
    // A row without a fault must read. The error is looked at only when there is one, hence the
    // conditional in the message, and the checks below are for refused rows.
    if (c.fault == nullptr) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << (st.ok() ? "" : st.error().message);
      continue;
    }
    // ASSERT ends the whole table here, because the lines below take the error out of st and a row
    // that was wrongly accepted has none.
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code, "INPUT_INVALID") << c.what;
    // rfind with position 0 can match at the very start only, so this is a prefix test: the fault
    // has to begin with the command name that reader() passes, "cmd".
    EXPECT_EQ(st.error().message.rfind("invalid args `request` for command `cmd`: ", 0), 0u)
        << c.what << ": " << st.error().message;
    // The row holds just a part of the text, so a row can check the reason, the path such as
    // `payload.patch.rememberPage`, or both.
    EXPECT_NE(st.error().message.find(c.fault), std::string::npos) << c.what << ": " << st.error().message;
  }
}

// Reads payloads in both forms and checks that each value lands in its own field, which the table
// cannot show.
TEST(PayloadReaders, ValuesAsRead) {
  // The keys stand in the reverse of declaration order, so a reader that went by position in an
  // object would mix the fields up.
  auto save = read<SaveProfile>(
      R"({"advanced":{"z":1,"a":"x","n":null},"activate":true,"model":"gpt","key":"sk-1","revision":"ab12","agentId":"claude_desktop"})");
  ASSERT_TRUE(save.ok()) << save.error().message;
  EXPECT_EQ(save->request_id, kId);
  EXPECT_EQ(save->payload.agent_id, AgentId::claude_desktop);
  EXPECT_EQ(save->payload.revision, "ab12");
  EXPECT_EQ(save->payload.key, "sk-1");
  EXPECT_EQ(save->payload.model, "gpt");
  EXPECT_TRUE(save->payload.activate);
  ASSERT_TRUE(save->payload.advanced.has_value());
  // Writing the map back gives its keys sorted, z, a, n becoming a, n, z. The member n stays: a
  // null inside advanced is data, unlike a null for an optional field.
  EXPECT_EQ(json::write(json::Value(*save->payload.advanced)), R"({"a":"x","n":null,"z":1})");

  // An optional key given as null and one left out come to the same thing: key is null here,
  // advanced is absent, and neither has a value.
  auto bare = read<SaveProfile>(R"({"agentId":"codex","revision":"","model":"","activate":false,"key":null})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->payload.key.has_value());
  EXPECT_FALSE(bare->payload.advanced.has_value());

  // Array form, by position: agent, revision, key, model, activate, advanced.
  auto seq = read<SaveProfile>(R"(["workbuddy","r","k","m",false,{"x":true}])");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->payload.agent_id, AgentId::workbuddy);
  EXPECT_EQ(seq->payload.key, "k");
  EXPECT_EQ(seq->payload.advanced->at("x"), true);

  // The largest 64-bit value must come through exactly. A detour through a double would round it
  // up to 18446744073709551616.
  auto gen = read<SaveSiteKey>(R"({"key":"k","expectedGeneration":18446744073709551615,"saveUnverified":false})");
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(gen->payload.expected_generation, 18446744073709551615ull);

  auto patch = read<UpdateSettings>(
      R"({"expectedRevision":9,"patch":{"locale":null,"scanOnStartup":false,"lastRoute":"/agents/codex"}})");
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(patch->payload.expected_revision, 9u);
  // The field is an optional, and an empty one does not equal false. This therefore checks that an
  // explicit false is kept as a setting and not taken for "no change given".
  EXPECT_EQ(patch->payload.patch.scan_on_startup, false);
  EXPECT_EQ(patch->payload.patch.last_route, "/agents/codex");
  EXPECT_FALSE(patch->payload.patch.locale.has_value());
  EXPECT_FALSE(patch->payload.patch.remember_page.has_value());

  // The tagged object form gives the same enumerator as the plain string "original" would.
  auto kind = read<SwitchProfile>(R"({"agentId":"deepseek_harness","revision":"r","kind":{"original":null}})");
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind->payload.kind, ProfileKind::original);

  // Six strings by position: kind, baseUrl, protocol, auth, model, key. Exchanging two of the enum
  // positions would be refused, since their names do not overlap.
  auto probe = read<ProbeRequest>(R"(["model","https://h/v1","anthropic","api_key","m","k"])");
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->payload.kind, ortavi_infrastructure::probes::ProbeKind::model);
  EXPECT_EQ(probe->payload.protocol, ortavi_infrastructure::probes::Protocol::anthropic);
  EXPECT_EQ(probe->payload.auth, ortavi_infrastructure::probes::AuthMethod::api_key);

  auto platform = read<DownloadRequest>(R"({"platform":"win-x64"})");
  ASSERT_TRUE(platform.ok());
  EXPECT_EQ(platform->payload.platform, WorkbuddyPlatform::win_x64);
}

// Checks the envelope around the payload. Empty is used as the payload type so that nearly every
// fault comes from the envelope's own members.
TEST(RequestEnvelope, Table) {
  struct EnvCase {
    const char* what;
    const char* args;
    const char* fault;
  };
  // Rows give the complete arguments, not just a payload. Members beside request are ignored,
  // while a third member inside it is refused. The last row has two faults, and payload wins
  // because it sorts before requestId.
  const EnvCase cases[] = {
      {"any string id", R"({"request":{"requestId":"not a uuid","payload":{}}})", nullptr},
      {"empty id", R"({"request":{"requestId":"","payload":{}}})", nullptr},
      {"sequence form", R"({"request":["id",[]]})", nullptr},
      {"other argument members ignored",
       R"({"request":{"requestId":"x","payload":{}},"extra":1,"onProgress":"__CHANNEL__:1"})", nullptr},
      {"third envelope member", R"({"request":{"requestId":"x","payload":{},"extra":1}})",
       "unknown field `extra` of Request, expected one of `requestId`, `payload`"},
      {"id as number", R"({"request":{"requestId":1,"payload":{}}})", "expected a string at `requestId`"},
      {"id missing", R"({"request":{"payload":{}}})", "missing field `requestId`"},
      {"payload missing", R"({"request":{"requestId":"x"}})", "missing field `payload`"},
      {"payload null", R"({"request":{"requestId":"x","payload":null}})",
       "invalid type: null, expected struct Empty at `payload`"},
      {"request missing", R"({"other":{}})", "missing required key `request`"},
      {"request null", R"({"request":null})", "invalid type: null, expected struct Request"},
      {"arguments not a map", R"([])", "the arguments are not a map"},
      {"sequence too short", R"({"request":["id"]})", "invalid length 1, expected struct Request with 2 elements"},
      // A fault inside payload sorts before one of requestId and is the one reported.
      {"payload fault first", R"({"request":{"requestId":5,"payload":{"x":1}}})", "unknown field `x` of Empty"},
  };
  for (const EnvCase& c : cases) {
    auto r = Request<Empty>::from_command(parse(c.args), "app_bootstrap");
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // The prefix names the command even when the arguments are no map at all or have no request.
    EXPECT_EQ(r.error().message.rfind("invalid args `request` for command `app_bootstrap`: ", 0), 0u)
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.fault), std::string::npos) << c.what << ": " << r.error().message;
  }
  auto id = Request<Empty>::from_command(parse(R"({"request":{"requestId":" {ID} \u00e9","payload":[]}})"), "x");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->request_id, " {ID} é");
}

// Fixes which fault is reported when an input has several, so that the message does not depend on
// the order in which the sender wrote the keys.
TEST(RequestEnvelope, FirstFaultBySortedKeyAndDeclarationOrder) {
  // Several faults in one object: the key that sorts first wins.
  auto two_bad = read<SwitchProfile>(R"({"kind":"nope","agentId":"nope","revision":"r"})");
  ASSERT_FALSE(two_bad.ok());
  // kind comes first in the text, yet agentId sorts before it and is the one named.
  EXPECT_NE(two_bad.error().message.find("at `payload.agentId`"), std::string::npos) << two_bad.error().message;

  // revision and kind are absent as well, but a fault in a key that is present is reported ahead
  // of absent ones, and agentId sorts before zzz.
  auto unknown_after = read<SwitchProfile>(R"({"zzz":1,"agentId":"nope"})");
  ASSERT_FALSE(unknown_after.ok());
  EXPECT_NE(unknown_after.error().message.find("unknown variant"), std::string::npos);

  // Sorting goes by character code: the capital Z comes before the small a, so this time the
  // unknown key is met first.
  auto unknown_before = read<SwitchProfile>(R"({"Zzz":1,"agentId":"nope"})");
  ASSERT_FALSE(unknown_before.ok());
  EXPECT_NE(unknown_before.error().message.find("unknown field `Zzz`"), std::string::npos);

  // Missing keys are reported in declaration order.
  auto missing = read<NoteProfile>(R"({"note":"n","agentId":"codex"})");
  ASSERT_FALSE(missing.ok());
  // kind is absent too and would sort before revision; declaration order puts revision first.
  EXPECT_NE(missing.error().message.find("missing field `revision`"), std::string::npos) << missing.error().message;

  // A required key given as null is a wrong kind, not a missing key.
  auto null_required = read<NoteProfile>(R"({"note":null,"agentId":"codex","revision":"r","kind":"site"})");
  ASSERT_FALSE(null_required.ok());
  EXPECT_NE(null_required.error().message.find("invalid type: null, expected a string at `payload.note`"),
            std::string::npos);
}

// A key pasted into the wrong field must not reach a message that may be shown or logged.
TEST(RequestEnvelope, FaultsNeverQuoteValues) {
  const char* secret = "sk-live-9f8e7d6c5b4a";
  // The secret stands as a variant name, as the tag of a tagged kind, and as an agent id. The tag
  // is the telling one: it is a JSON key, and unknown fields are quoted by name elsewhere, but an
  // unknown variant is answered with the list of accepted names instead.
  const std::string payloads[] = {
      std::string(R"({"agentId":"codex","revision":"r","kind":")") + secret + R"("})",
      std::string(R"({"agentId":"codex","revision":"r","kind":{")") + secret + R"(":1}})",
      std::string(R"({"agentId":")") + secret + R"(","revision":"r","kind":"site"})",
  };
  for (const std::string& p : payloads) {
    auto r = read<SwitchProfile>(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
  // Here the field is the right one but the secret sits inside an array, so the fault may name the
  // kind of value found, not its content.
  auto wrong =
      read<SaveSiteKey>(std::string(R"({"key":[")") + secret + R"("],"expectedGeneration":1,"saveUnverified":true})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message.find(secret), std::string::npos);
}

}  // namespace
}  // namespace ortavi_desktop

namespace ortavi_desktop {
namespace {

// Goes through read_text, which takes the JSON text itself, because a repeat can be seen only
// while the text is being parsed; an object with unique keys no longer shows it.
TEST(RequestText, RepeatedKeyIsRefused) {
  using profile_commands::SwitchProfile;
  // The same payload without the repeat reads, so the refusal below is due to the second kind
  // alone. Both of its values would be valid by themselves.
  auto once = ortavi_domain::decode::read_text<SwitchProfile>(R"({"agentId":"codex","revision":"r","kind":"site"})");
  ASSERT_TRUE(once.ok());
  auto twice = ortavi_domain::decode::read_text<SwitchProfile>(
      R"({"agentId":"codex","revision":"r","kind":"site","kind":"original"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code, "INPUT_INVALID");
  // The rule holds one level down as well, inside patch. UpdateSettings is found through the using
  // directives above, as unnamed namespaces in one translation unit are the same namespace.
  auto nested = ortavi_domain::decode::read_text<UpdateSettings>(
      R"({"expectedRevision":1,"patch":{"locale":"en","locale":"zh-CN"}})");
  EXPECT_FALSE(nested.ok());
}

}  // namespace
}  // namespace ortavi_desktop
