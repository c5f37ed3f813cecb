/*
 * Turns JSON values into text, either as a returned string or straight into a secret buffer. The
 * secret path drives nlohmann's serializer through an output adapter, so the whole text is not
 * built in an ordinary string first.
 */
#include <memory>
#include <new>

#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {
namespace {

class SecretOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretOutput(secret::SecretBytes& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(static_cast<std::uint8_t>(c)); }
  void write_characters(const char* s, std::size_t n) override { out_.append(s, n); }

 private:
  secret::SecretBytes& out_;
};

using Serializer = nlohmann::detail::serializer<Record>;

}  // namespace

std::string write(const Record& record, bool pretty) {
  // An indent of -1 asks for compact text on one line. The replace handler writes U+FFFD for
  // invalid UTF-8 where the default would throw.
  return record.dump(pretty ? 2 : -1, ' ', false, Record::error_handler_t::replace);
}

std::string write(const Value& value, bool pretty) {
  return value.dump(pretty ? 2 : -1, ' ', false, Value::error_handler_t::replace);
}

void write_to(secret::SecretBytes& out, const Record& record, bool pretty) {
  // The serializer stages escaped text in buffers of its own; it lives in
  // storage that is wiped once it is gone.
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  auto* s = new (storage) Serializer(std::make_shared<SecretOutput>(out), ' ', Record::error_handler_t::replace);
  s->dump(record, pretty, /*ensure_ascii=*/false, pretty ? 2 : 0);
  // The destructor has to run before the wipe, which would otherwise overwrite members still in
  // use.
  s->~Serializer();
  secret::wipe(storage, sizeof storage);
}

Record to_record(const Value& value) { return Record(value); }

}  // namespace ortavi_platform::json
