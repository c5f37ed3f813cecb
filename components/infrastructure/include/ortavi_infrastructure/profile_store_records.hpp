// The persisted profile record of one agent and its parts, with their JSON
// form. The profile service gives the fields their meaning; the store only
// keeps them.
//
// Two members hold another component's stored form as JSON, kept exactly as
// given (member order included): `AppliedFile::changes` holds field changes
// in the adapters' stored form ({"path", "before", "after"}; the reader also
// takes the three-element array form and normalises it), and
// `Pending::sessions` holds the Codex sessions journal in the journal's
// stored form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_platform/json.hpp"

namespace ortavi_infrastructure::profile_store {

namespace json = ortavi_platform::json;

inline constexpr const char* kDefaultModel = "gpt-6-astra";

// A deep-copying owner, for the record that a write-ahead entry holds.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Boxed& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct RawFile {
  std::filesystem::path path;
  std::optional<std::string> text;  // nullopt: the file did not exist
  std::string stamp;
  bool operator==(const RawFile&) const = default;
};

struct AppliedFile {
  RawFile before;
  RawFile after;
  std::string format;                 // "json", "jsonc", "toml" or "yaml"
  std::vector<json::Record> changes;  // field changes, stored form
  bool operator==(const AppliedFile&) const = default;
};

struct Stored;

struct Pending {
  std::vector<RawFile> before;
  std::vector<RawFile> after;
  Boxed<Stored> commit;
  std::optional<json::Record> sessions;  // Codex sessions journal, stored form
  // No record was stored before this entry: undoing it removes the record.
  bool no_record = false;
  bool operator==(const Pending&) const;
};

struct RetiredDesktopTargets {
  std::vector<RawFile> original;
  std::optional<std::vector<AppliedFile>> applied;
  bool operator==(const RetiredDesktopTargets&) const = default;
};

struct Stored {
  std::uint64_t generation = 0;
  // The relay key itself; the file holds only a keychain reference to it.
  std::string key;
  std::string model = kDefaultModel;
  std::string site_note;
  std::string original_note;
  std::optional<std::vector<RawFile>> original;
  std::optional<std::vector<AppliedFile>> applied;
  std::optional<Pending> pending;
  std::optional<bool> has_saved_draft;
  json::Value advanced = json::Value::object();
  std::optional<std::string> codex_catalog;
  std::vector<RetiredDesktopTargets> retired_desktop_targets;
  // The entries the last switch back reverted: what lets a stale save of
  // the relay text afterwards be switched back again.
  std::optional<std::vector<AppliedFile>> reverted;
  // The entries of earlier activations, newest first (a few at most): a
  // stale save of one of their texts, another key in it, is still ours.
  std::vector<std::vector<AppliedFile>> earlier;
  bool operator==(const Stored&) const = default;
};

inline bool Pending::operator==(const Pending& o) const {
  return before == o.before && after == o.after && commit == o.commit && sessions == o.sessions &&
         no_record == o.no_record;
}

}  // namespace ortavi_infrastructure::profile_store
