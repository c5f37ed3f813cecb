// The command payloads: a request that reads writes back to text that reads
// as the same request; a refusal is INPUT_INVALID and quotes no value of the
// input (member names may be named, values never). The first byte picks the
// payload type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_desktop/envelopes.hpp"
#include "ortavi_desktop/launch_commands.hpp"
#include "ortavi_desktop/profile_commands.hpp"
#include "ortavi_desktop/update_commands.hpp"
#include "ortavi_domain/decode.hpp"
#include "ortavi_domain/encode.hpp"
#include "ortavi_platform/json.hpp"

namespace json = ortavi_platform::json;
namespace decode = ortavi_domain::decode;
using namespace ortavi_desktop;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void collect(const json::Value& v, std::vector<std::string>* keys, std::vector<std::string>* leaves) {
  if (v.is_string()) {
    leaves->push_back(v.get<std::string>());
  } else if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      keys->push_back(k);
      collect(item, keys, leaves);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) collect(item, keys, leaves);
  }
}

// A byte no fault text of the reader uses outside quoted member names.
bool foreign(unsigned char c) {
  return c < 0x20 || c >= 0x7f ||
         std::string_view("!\"#$%&'()*+/;<=>?@[\\]^{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// No string value of the input appears in the fault, unless it is part of a
// member name (which faults may name).
void quotes_no_value(std::string_view text, const std::string& message) {
  auto tree = json::parse_strict(text);
  if (!tree.ok()) return;
  std::vector<std::string> keys, leaves;
  collect(*tree, &keys, &leaves);
  for (const std::string& s : leaves) {
    bool marked = false;
    for (unsigned char c : s) marked = marked || foreign(c);
    if (!marked) continue;
    bool in_key = false;
    for (const std::string& k : keys) in_key = in_key || k.find(s) != std::string::npos;
    if (!in_key) check(message.find(s) == std::string::npos);
  }
}

template <class P>
void run(std::string_view text) {
  auto read = decode::read_text<Request<P>>(text);
  if (!read.ok()) {
    check(read.error().code == "INPUT_INVALID");
    quotes_no_value(text, read.error().message);
    return;
  }
  const std::string written = ortavi_domain::to_text(*read);
  check(json::write(ortavi_domain::to_json(*read)) == written);
  auto again = decode::read_text<Request<P>>(written);
  check(again.ok());
  check(ortavi_domain::to_text(*again) == written);
  // The sequence form reads the same.
  auto as_value = json::parse_strict(written);
  check(as_value.ok());
  json::Value seq = json::Value::array();
  seq.push_back((*as_value)["requestId"]);
  seq.push_back((*as_value)["payload"]);
  auto from_seq = decode::read<Request<P>>(seq);
  check(from_seq.ok() && ortavi_domain::to_text(*from_seq) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      run<SaveSiteKey>(text);
      break;
    case 1:
      run<UpdateSettings>(text);
      break;
    case 2:
      run<profile_commands::SaveProfile>(text);
      break;
    case 3:
      run<profile_commands::TestProfile>(text);
      break;
    case 4:
      run<profile_commands::NoteProfile>(text);
      break;
    case 5:
      run<profile_commands::SwitchProfile>(text);
      break;
    case 6:
      run<launch_commands::DownloadRequest>(text);
      break;
    case 7:
      run<update_commands::InstallRequest>(text);
      break;
    case 8:
      run<ReadPreview>(text);
      break;
    default:
      run<Empty>(text);
      break;
  }
  return 0;
}
