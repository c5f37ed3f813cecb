/*
 * Serialises values compactly or with two-space indents, keeping non-ASCII text unescaped and
 * replacing invalid UTF-8, which would otherwise make dump throw.
 */
#include "ortavi_platform/json.hpp"

namespace ortavi_platform::json {

std::string write(const Record& record, bool pretty) {
  return record.dump(pretty ? 2 : -1, ' ', false, Record::error_handler_t::replace);
}

std::string write(const Value& value, bool pretty) {
  return value.dump(pretty ? 2 : -1, ' ', false, Value::error_handler_t::replace);
}

Record to_record(const Value& value) { return Record(value); }

}  // namespace ortavi_platform::json
