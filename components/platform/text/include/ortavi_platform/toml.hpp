// Lossless TOML 1.0: a syntax tree that owns every byte of its input, an
// editor over it that keeps untouched text byte for byte, and the plain
// reading of a document into the JSON value model.
//
// Reading (`read`, `Document::to_json`, `Table::to_json`):
//   - tables and inline tables become objects, arrays of tables and arrays
//     become arrays;
//   - strings, booleans and integers become the same JSON kinds;
//   - floats become JSON floating-point numbers; nan and +-inf are kept as
//     such doubles (the JSON writer prints them as null);
//   - a date-time becomes an object with the single member
//     `kDateTimeKey` ("$toml_datetime") holding its text in a normal form:
//     the date/time separator written "T", a "Z" offset upper case, other
//     parts (fraction, numeric offset) as written. The four TOML kinds
//     (offset date-time, local date-time, local date, local time) are told
//     apart by the text's shape (see `DateTime`). `Value::from_json` turns
//     such an object back into a date-time, so a date-time read and written
//     back stays a date-time. A table whose only member is a string named
//     "$toml_datetime" holding a date-time text therefore reads like a
//     date-time (any other text under that name stays a table).
//
// Refusals are a `Refusal` and quote nothing of the input: invalid TOML
// (including a file nested deeper than `kMaxDepth` tables, arrays and
// inline tables) is `invalid`. Edits that cannot be written (text that is
// not UTF-8, too deep a value, a key that exists, a decoration that is not
// blank space and a comment, a removed table) leave the document as it was.
//
// Editing keeps every byte that an edit does not touch. New text is laid out
// as a person would write it: a new value goes after the last key-value line
// of its table (a new root key before the first header); a new table gets
// its own header after its parent's last section, or at the end; under a
// dotted-key table new entries are dotted lines; under an inline table they
// stay inside it, on one line; an implied table that gets a value gets its
// header in front of its first sub-table. A new section goes behind the last
// own line of the section it follows and a blank line; blank lines and the
// comments that lead into the next header (a banner) stay in front of that
// header, behind the new section. Removing a section reverses this exactly,
// so removing what was inserted gives the text back byte for byte (also at
// the end of a file without a final line end). Keys are quoted only when they are
// not bare; strings are written as basic strings escaped per TOML. Inserted
// lines use CRLF when the input held any CRLF; a leading byte-order mark is
// kept. Removing a table takes the lines of its sections (the comments in
// them included), and the blank line in front of each; comments above its
// first header, and the blank lines and comments that lead into a header
// that stays, stay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/json.hpp"

namespace ortavi_platform::toml {

enum class Refusal : std::uint8_t {
  invalid,       // not TOML
  gone,          // the table edited is no longer in the document
  not_utf8,      // a key or text that is not UTF-8
  too_deep,      // a value nested past kMaxDepth
  bad_datetime,  // a date-time that is not one
  exists,        // the key exists, or repeats inside an inline table
  has_header,    // a table with a header cannot become implicit
  bad_decor,     // a decoration other than blank space and a comment
  null_value,    // TOML has no null
  number,        // a number TOML cannot hold
};
template <class T>
using Outcome = ortavi_platform::Outcome<T, Refusal>;
using Done = Outcome<void>;

// Tables, arrays and inline tables nested together, counted from the root.
inline constexpr int kMaxDepth = 100;
inline constexpr const char* kDateTimeKey = "$toml_datetime";

// A date-time in its normal text form (see the file comment).
struct DateTime {
  enum class Kind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::OffsetDateTime;
  std::string text;

  // Checks and normalises a TOML date-time text; none when it is not one.
  static std::optional<DateTime> parse(std::string_view text);
  bool operator==(const DateTime&) const = default;
};

// A TOML value to write (or as read).
class Value {
 public:
  enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

  static Value string(std::string s);
  static Value integer(std::int64_t i);
  static Value floating(double d);
  static Value boolean(bool b);
  static Value datetime(DateTime dt);
  static Value array(std::vector<Value> items = {});
  // An inline table; members are written in the order given.
  static Value table(std::vector<std::pair<std::string, Value>> members = {});

  // null is refused (null_value), so is an integer beyond 64 signed bits
  // (number); objects become inline tables with their
  // keys in ascending byte order, except a date-time object (kDateTimeKey).
  static Outcome<Value> from_json(const json::Value& v);
  json::Value to_json() const;

  Kind kind() const { return kind_; }
  const std::string& as_string() const { return str_; }
  std::int64_t as_integer() const { return int_; }
  double as_float() const { return float_; }
  bool as_boolean() const { return int_ != 0; }
  const DateTime& as_datetime() const { return dt_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

 private:
  Kind kind_ = Kind::Boolean;
  std::string str_;
  std::int64_t int_ = 0;
  double float_ = 0;
  DateTime dt_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// The text around a value of a key-value entry: `prefix` is the white space
// between "=" and the value, `suffix` what follows it on its line (white
// space and an optional comment; inside an inline table white space only).
struct Decor {
  std::string prefix;
  std::string suffix;
  bool operator==(const Decor&) const = default;
};

// What an entry of a table holds. An inline table is a value (it has a
// decoration) that can also be opened as a table.
enum class ItemKind { Value, Table, ArrayOfTables };

namespace detail {
struct Doc;
struct Tab;
}  // namespace detail

// A handle to a table of a document: the root, a table with a header, a
// table only implied by its sub-tables' headers, a dotted-key table, an
// inline table, or one element of an array of tables. Valid while its
// document lives; after the table was removed from the document every
// operation on it fails or finds nothing.
class Table {
 public:
  bool is_inline() const;
  bool is_dotted() const;
  // Prints no header of its own (it holds only sub-tables, or nothing).
  bool is_implicit() const;
  bool is_array_element() const;
  bool empty() const;
  // A standard table with a header line of its own.
  bool has_header() const;
  // Holds text of the user's beyond what the editor writes for a new table:
  // comments or blank lines in its own section, or a header spelt otherwise.
  // An emptied table that has some is worth keeping.
  bool has_own_text() const;
  std::vector<std::string> keys() const;  // in the document's order

  std::optional<ItemKind> kind(std::string_view key) const;
  // The value of a plain-value entry (inline tables included).
  std::optional<Value> value(std::string_view key) const;
  // A table entry for change (standard, implied, dotted or inline).
  std::optional<Table> table(std::string_view key) const;
  std::vector<Table> array_of_tables(std::string_view key) const;

  // Replaces the entry in place (a plain value keeps its decoration; a table
  // or an array of tables is replaced by the value), or inserts the value as
  // the table's last entry.
  Done set(std::string_view key, const Value& value);
  // Removes the entry whatever it holds; a table goes with all its
  // sub-tables, wherever their sections are. False when there was none.
  // With Comments::keep the comment and blank lines of the removed sections
  // stay, each section's joined to the one before it.
  enum class Comments : unsigned char { drop, keep };
  bool remove(std::string_view key, Comments comments = Comments::drop);
  // Inserts a new empty table: a standard table marked implicit here (it
  // gets its header once it holds a value), a dotted-key table under a
  // dotted-key table, an inline table under an inline table. Fails when the
  // key exists.
  Outcome<Table> insert_table(std::string_view key);
  // Clearing the mark of an implied table gives it its header now, even
  // while it holds no value; marking a table that has a header fails.
  Done set_implicit(bool implicit);

  std::optional<Decor> decor(std::string_view key) const;
  Done set_decor(std::string_view key, const Decor& decor);

  json::Value to_json() const;

  // For tests: the node behind the handle.
  detail::Tab* internals() const { return t_; }

 private:
  friend class Document;
  friend struct detail::Doc;
  Table(detail::Doc* doc, detail::Tab* t) : doc_(doc), t_(t) {}
  detail::Doc* doc_;
  detail::Tab* t_;
};

class Document {
 public:
  static Outcome<Document> parse(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Table root();
  std::string print() const;
  json::Value to_json() const;

  // For tests: the syntax tree.
  detail::Doc* internals() const { return doc_.get(); }

 private:
  explicit Document(std::unique_ptr<detail::Doc> d);
  std::unique_ptr<detail::Doc> doc_;
};

// The plain reading: a TOML document into the JSON value model.
Outcome<json::Value> read(std::string_view text);

// TOML's text for a key: bare when it can be, else a quoted basic string.
std::string key_text(std::string_view key);
// TOML's text for a value (one line).
std::string value_text(const Value& value);

}  // namespace ortavi_platform::toml
