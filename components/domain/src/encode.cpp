/*
 * Writes plain maps and errors in two forms: `put` streams them to a writer, `make` builds a
 * record in memory. Both forms of an error must list the same keys in the same order to give equal
 * text.
 */
#include "ortavi_domain/encode.hpp"

namespace ortavi_domain::encode {

void put(Writer& w, const json::Value::object_t& members) {
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

void put(Writer& w, const AppError& e) {
  w.begin_object();
  w.key("code");
  w.string(e.code);
  w.key("message");
  w.string(e.message);
  w.key("retryable");
  w.boolean(e.retryable);
  w.end_object();
}

json::Record make(const json::Value::object_t& members) { return json::to_record(json::Value(members)); }

json::Record make(const AppError& e) {
  json::Record out = json::Record::object();
  out["code"] = e.code;
  out["message"] = e.message;
  out["retryable"] = e.retryable;
  return out;
}

}  // namespace ortavi_domain::encode
