#include "ortavi_infrastructure/profile_store.hpp"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <set>

#include "ortavi_platform/aes.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_infrastructure::profile_store {

namespace files = ortavi_platform::files;
namespace keychain = ortavi_platform::keychain;

AppError failure(std::string code, std::string message) {
  return AppError::make(std::move(code), std::move(message), true);
}

// ---------------------------------------------------------------------------
// Atomic replacement and bounded reads

Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    files::FileSystem& fs) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) return failure("WRITE_PATH", "配置路径无效。");
  if (fs.create_directories(dir, 0777) != 0) return failure("WRITE_FAILED", "无法创建配置目录。");

  files::Fd fd;
  std::filesystem::path tmp;
  if (fs.create_temp(dir, kTempPrefix, 0600, &fd, &tmp) != 0) {
    return failure("WRITE_FAILED", "无法创建配置临时文件。");
  }
  auto abandon = [&](const char* message) {
    fd.reset();
    (void)fs.unlink(tmp);
    return failure("WRITE_FAILED", message);
  };
  // The creation mode passed the umask; set the bits explicitly.
  if (fs.fchmod(fd.get(), 0600) != 0) return abandon("无法设置配置文件权限。");
  if (fs.write_all(fd.get(), bytes) != 0 || fs.full_sync(fd.get()) != 0) {
    return abandon("配置文件写入失败，原件保留。");
  }
  if (fs.rename(tmp, target) != 0) return abandon("无法替换配置文件。请关闭占用文件的程序后重试。");
  fd.reset();

  files::Fd dfd;
  if (fs.open_directory(dir, &dfd) != 0 || fs.full_sync(dfd.get()) != 0) {
    return failure("WRITE_SYNC_FAILED", "配置替换后同步失败，请重新检测。");
  }
  return {};
}

Result<SecretBytes> read_bounded(const std::filesystem::path& path, files::FileSystem& fs) {
  files::FileStatus st;
  if (fs.stat(path, &st) != 0) return failure("PROFILE_STORE", "无法读取配置文件。");
  if (st.type != files::FileType::regular || st.size > kOwnFileLimit) {
    return failure("BACKUP_INVALID", "配置文件类型或大小无效。");
  }
  files::Fd fd;
  if (fs.open_read(path, &fd) != 0) return failure("PROFILE_STORE", "无法读取配置文件。");
  // What was opened must still be a regular file: a FIFO swapped in would
  // otherwise be read (it does not block, but it is not our record).
  files::FileStatus opened;
  if (fs.fstat(fd.get(), &opened) != 0) return failure("PROFILE_STORE", "无法读取配置文件。");
  if (opened.type != files::FileType::regular) {
    return failure("BACKUP_INVALID", "配置文件类型或大小无效。");
  }
  const std::size_t limit = static_cast<std::size_t>(kOwnFileLimit) + 1;
  SecretBytes buf;
  buf.reserve(std::min<std::size_t>(static_cast<std::size_t>(opened.size) + 1, limit));
  while (buf.size() < limit) {
    if (buf.size() == buf.capacity()) buf.reserve(std::min(buf.capacity() * 2, limit));
    std::size_t at = buf.size();
    std::size_t room = std::min(buf.capacity(), limit) - at;
    std::size_t n = 0;
    buf.resize(at + room);
    int e = fs.read(fd.get(), reinterpret_cast<char*>(buf.data()) + at, room, &n);
    buf.resize(at + n);
    if (e != 0) return failure("PROFILE_STORE", "无法读取配置文件。");
    if (n == 0) break;
  }
  fd.reset();
  if (buf.size() > kOwnFileLimit) return failure("BACKUP_INVALID", "配置文件过大。");
  return buf;
}

// ---------------------------------------------------------------------------
// The record's JSON form

namespace {

bool strings_utf8(const json::Record& v) {
  switch (v.type()) {
    case json::Record::value_t::string:
      return ortavi_platform::unicode::is_valid_utf8(v.get_ref<const std::string&>());
    case json::Record::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const json::Record& e) { return strings_utf8(e); });
    case json::Record::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!ortavi_platform::unicode::is_valid_utf8(it.key()) || !strings_utf8(it.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

struct Writer {
  const std::vector<std::optional<std::string>>& refs;
  std::size_t depth = 0;
  bool ok = true;

  json::Record text(const std::string& s) {
    if (!ortavi_platform::unicode::is_valid_utf8(s)) ok = false;
    return json::Record(s);
  }

  json::Record raw_file(const RawFile& f) {
    json::Record r = json::Record::object();
    r["path"] = text(f.path.string());
    r["text"] = f.text ? text(*f.text) : json::Record(nullptr);
    r["stamp"] = text(f.stamp);
    return r;
  }

  json::Record raw_files(const std::vector<RawFile>& v) {
    json::Record a = json::Record::array();
    for (const RawFile& f : v) a.push_back(raw_file(f));
    return a;
  }

  json::Record applied_file(const AppliedFile& f) {
    json::Record r = json::Record::object();
    r["before"] = raw_file(f.before);
    r["after"] = raw_file(f.after);
    r["format"] = text(f.format);
    json::Record changes = json::Record::array();
    for (const json::Record& c : f.changes) {
      if (!strings_utf8(c)) ok = false;
      changes.push_back(c);
    }
    r["changes"] = std::move(changes);
    return r;
  }

  json::Record applied_files(const std::optional<std::vector<AppliedFile>>& v) {
    if (!v) return json::Record(nullptr);
    json::Record a = json::Record::array();
    for (const AppliedFile& f : *v) a.push_back(applied_file(f));
    return a;
  }

  json::Record stored(const Stored& s) {
    std::size_t my = depth++;
    json::Record r = json::Record::object();
    r["generation"] = s.generation;
    const std::optional<std::string>& ref = my < refs.size() ? refs[my] : std::nullopt_t(std::nullopt);
    r["key_ref"] = ref ? json::Record(*ref) : json::Record(nullptr);
    r["model"] = text(s.model);
    r["site_note"] = text(s.site_note);
    r["original_note"] = text(s.original_note);
    r["original"] = s.original ? raw_files(*s.original) : json::Record(nullptr);
    r["applied"] = applied_files(s.applied);
    if (s.pending) {
      json::Record p = json::Record::object();
      p["before"] = raw_files(s.pending->before);
      p["after"] = raw_files(s.pending->after);
      p["commit"] = stored(*s.pending->commit);
      if (s.pending->sessions) {
        if (!strings_utf8(*s.pending->sessions)) ok = false;
        p["sessions"] = *s.pending->sessions;
      } else {
        p["sessions"] = nullptr;
      }
      r["pending"] = std::move(p);
    } else {
      r["pending"] = nullptr;
    }
    r["has_saved_draft"] = s.has_saved_draft ? json::Record(*s.has_saved_draft) : json::Record(nullptr);
    json::Record advanced = s.advanced.is_object() ? json::to_record(s.advanced) : json::Record::object();
    if (!strings_utf8(advanced)) ok = false;
    r["advanced"] = std::move(advanced);
    r["codex_catalog"] = s.codex_catalog ? text(*s.codex_catalog) : json::Record(nullptr);
    json::Record retired = json::Record::array();
    for (const RetiredDesktopTargets& t : s.retired_desktop_targets) {
      json::Record o = json::Record::object();
      o["original"] = raw_files(t.original);
      o["applied"] = applied_files(t.applied);
      retired.push_back(std::move(o));
    }
    r["retired_desktop_targets"] = std::move(retired);
    return r;
  }
};

struct Invalid {};

const json::Record* member(const json::Record& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

const json::Record& need(const json::Record& o, const char* name) {
  const json::Record* m = member(o, name);
  if (m == nullptr) throw Invalid{};
  return *m;
}

std::string str(const json::Record& v) {
  if (!v.is_string()) throw Invalid{};
  return v.get<std::string>();
}

std::optional<std::string> opt_str(const json::Record* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return str(*v);
}

const json::Record& obj(const json::Record& v) {
  if (!v.is_object()) throw Invalid{};
  return v;
}

const json::Record& arr(const json::Record& v) {
  if (!v.is_array()) throw Invalid{};
  return v;
}

// Values held inside records keep the value model's sorted member order.
json::Record sorted(const json::Record& v) { return json::to_record(json::Value(v)); }

RawFile read_raw_file(const json::Record& v) {
  obj(v);
  RawFile f;
  f.path = std::filesystem::path(str(need(v, "path")));
  f.text = opt_str(member(v, "text"));
  f.stamp = str(need(v, "stamp"));
  return f;
}

std::vector<RawFile> read_raw_files(const json::Record& v) {
  std::vector<RawFile> out;
  for (const json::Record& e : arr(v)) out.push_back(read_raw_file(e));
  return out;
}

json::Record read_path(const json::Record& v) {
  arr(v);
  for (const json::Record& step : v) str(step);
  return v;
}

// A field change in its stored form, normalised to {"path","before","after"}.
json::Record read_change(const json::Record& v) {
  json::Record out = json::Record::object();
  if (v.is_array()) {
    if (v.size() != 3) throw Invalid{};
    out["path"] = read_path(v[0]);
    out["before"] = sorted(v[1]);
    out["after"] = sorted(v[2]);
    return out;
  }
  obj(v);
  out["path"] = read_path(need(v, "path"));
  const json::Record* before = member(v, "before");
  const json::Record* after = member(v, "after");
  out["before"] = before != nullptr ? sorted(*before) : json::Record(nullptr);
  out["after"] = after != nullptr ? sorted(*after) : json::Record(nullptr);
  return out;
}

AppliedFile read_applied_file(const json::Record& v) {
  obj(v);
  AppliedFile f;
  f.before = read_raw_file(need(v, "before"));
  f.after = read_raw_file(need(v, "after"));
  f.format = str(need(v, "format"));
  for (const json::Record& c : arr(need(v, "changes"))) f.changes.push_back(read_change(c));
  return f;
}

std::optional<std::vector<AppliedFile>> read_applied_files(const json::Record* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<AppliedFile> out;
  for (const json::Record& e : arr(*v)) out.push_back(read_applied_file(e));
  return out;
}

void read_stored(const json::Record& v, Stored* s, Parsed* p) {
  obj(v);
  if (const json::Record* g = member(v, "generation")) {
    if (!g->is_number_unsigned()) throw Invalid{};
    s->generation = g->get<std::uint64_t>();
  }
  const json::Record* ref = member(v, "key_ref");
  if (ref != nullptr && !ref->is_null() && !ref->is_string()) throw Invalid{};
  p->key_refs.push_back(ref != nullptr && ref->is_string() ? std::optional(ref->get<std::string>())
                                                            : std::nullopt);
  p->legacy_keys.push_back(opt_str(member(v, "key")));
  s->key.clear();
  if (const json::Record* m = member(v, "model")) s->model = str(*m);
  if (const json::Record* m = member(v, "site_note")) s->site_note = str(*m);
  if (const json::Record* m = member(v, "original_note")) s->original_note = str(*m);
  if (const json::Record* m = member(v, "original"); m != nullptr && !m->is_null()) {
    s->original = read_raw_files(*m);
  }
  s->applied = read_applied_files(member(v, "applied"));
  if (const json::Record* m = member(v, "pending"); m != nullptr && !m->is_null()) {
    obj(*m);
    Pending pending;
    pending.before = read_raw_files(need(*m, "before"));
    pending.after = read_raw_files(need(*m, "after"));
    read_stored(need(*m, "commit"), &*pending.commit, p);
    if (const json::Record* j = member(*m, "sessions"); j != nullptr && !j->is_null()) {
      pending.sessions = obj(*j);
    }
    s->pending = std::move(pending);
  }
  if (const json::Record* m = member(v, "has_saved_draft"); m != nullptr && !m->is_null()) {
    if (!m->is_boolean()) throw Invalid{};
    s->has_saved_draft = m->get<bool>();
  }
  if (const json::Record* m = member(v, "advanced")) s->advanced = json::Value(obj(*m));
  s->codex_catalog = opt_str(member(v, "codex_catalog"));
  if (const json::Record* m = member(v, "retired_desktop_targets")) {
    for (const json::Record& t : arr(*m)) {
      obj(t);
      RetiredDesktopTargets r;
      r.original = read_raw_files(need(t, "original"));
      r.applied = read_applied_files(member(t, "applied"));
      s->retired_desktop_targets.push_back(std::move(r));
    }
  }
}

// Every Stored object of a record, outermost first.
std::vector<Stored*> chain(Stored& s) {
  std::vector<Stored*> out;
  for (Stored* p = &s; p != nullptr; p = p->pending ? &*p->pending->commit : nullptr) {
    out.push_back(p);
  }
  return out;
}

std::vector<const Stored*> chain(const Stored& s) {
  std::vector<const Stored*> out;
  for (const Stored* p = &s; p != nullptr; p = p->pending ? &*p->pending->commit : nullptr) {
    out.push_back(p);
  }
  return out;
}

AppError vault_unavailable() {
  return failure("VAULT_UNAVAILABLE", "系统凭据库不可用或访问被拒绝；未使用明文存储。");
}

AppError invalid_record() {
  return failure("BACKUP_INVALID", "本地配置 JSON 格式无效，请检查文件；未覆盖备份。");
}

// Existence following links: a missing file or a dangling link is absent.
Result<bool> exists(const std::filesystem::path& p, const char* code, const char* message) {
  files::FileStatus st;
  int e = files::system().stat(p, &st);
  if (e == 0) return true;
  if (e == ENOENT) return false;
  return failure(code, message);
}

}  // namespace

bool serialize(const Stored& record, const std::vector<std::optional<std::string>>& key_refs,
               std::string* out) {
  Writer w{key_refs};
  json::Record r = w.stored(record);
  if (!w.ok) return false;
  *out = json::write(r, true);
  return true;
}

Result<Parsed> parse(std::string_view text) {
  // The strict reader refuses repeated members, deep nesting, trailing text
  // and bad UTF-8; the ordered tree keeps other components' member order.
  {
    auto strict = json::parse_strict(text);
    if (!strict.ok()) return invalid_record();
  }
  try {
    json::Record tree = json::Record::parse(text.begin(), text.end());
    Parsed p;
    read_stored(tree, &p.record, &p);
    return p;
  } catch (const Invalid&) {
    return invalid_record();
  } catch (const std::exception&) {
    return invalid_record();
  }
}

// ---------------------------------------------------------------------------
// Keys, master key

SystemMasterKey::SystemMasterKey() : keychain_(&keychain::system_keychain()) {}

Result<SecretBytes> SystemMasterKey::load() {
  auto got = keychain_->get(kKeyService, kMasterKeyAccount);
  if (!got.ok() || got->size() != 32) {
    return failure("BACKUP_KEY_UNAVAILABLE",
                   "旧备份尚未迁移。请在系统窗口中授权读取一次；原文件和备份均已保留。");
  }
  return std::move(got).value();
}

// ---------------------------------------------------------------------------
// The store

ProfileStore::ProfileStore(std::filesystem::path dir)
    : dir_(std::move(dir)), keychain_(&keychain::system_keychain()) {}

ProfileStore::ProfileStore(std::filesystem::path dir, keychain::Keychain& keychain)
    : dir_(std::move(dir)), keychain_(&keychain) {}

std::filesystem::path ProfileStore::path(std::string_view name) const {
  return dir_ / (std::string(name) + ".json");
}

std::filesystem::path ProfileStore::legacy_path(std::string_view name) const {
  return dir_ / (std::string(name) + ".enc");
}

std::filesystem::path ProfileStore::catalog_path(std::string_view bytes) const {
  return dir_ / "codex-models" / (ortavi_platform::digest::sha256_hex(bytes) + ".json");
}

Result<bool> ProfileStore::needs_migration(std::string_view name) const {
  ORTAVI_ASSIGN(bool record, exists(path(name), "PROFILE_STORE", "无法读取配置目录。"));
  if (record) return false;
  return exists(legacy_path(name), "PROFILE_STORE", "无法读取旧版备份目录。");
}

namespace {

// Fills each Stored object's key from its reference, else its earlier-form
// `key`. Answers whether an earlier-form key was taken.
Result<bool> resolve_keys(keychain::Keychain& kc, Parsed& parsed) {
  bool legacy = false;
  std::vector<Stored*> all = chain(parsed.record);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& ref = i < parsed.key_refs.size() ? parsed.key_refs[i] : std::nullopt;
    if (ref) {
      auto got = kc.get(kKeyService, *ref);
      if (got.ok()) {
        if (ortavi_platform::unicode::is_valid_utf8(got->view())) all[i]->key.assign(got->view());
      } else if (!keychain::is_not_found(got.error())) {
        return vault_unavailable();
      }
      continue;
    }
    const auto& old = i < parsed.legacy_keys.size() ? parsed.legacy_keys[i] : std::nullopt;
    if (old && !old->empty()) {
      all[i]->key = *old;
      legacy = true;
    }
  }
  return legacy;
}

}  // namespace

Result<std::optional<Stored>> ProfileStore::read(std::string_view name) {
  std::filesystem::path file = path(name);
  ORTAVI_ASSIGN(bool present, exists(file, "PROFILE_STORE", "无法读取已保存配置。"));
  if (!present) return std::optional<Stored>();
  ORTAVI_ASSIGN(SecretBytes bytes, read_bounded(file));
  ORTAVI_ASSIGN(Parsed parsed, parse(bytes.view()));
  bytes = SecretBytes();
  ORTAVI_ASSIGN(bool legacy, resolve_keys(*keychain_, parsed));
  if (legacy) {
    // Moves the earlier form's key into the keychain; a failure leaves the
    // file as it was until a later read or write succeeds.
    (void)write_json(name, parsed.record);
  }
  return std::optional<Stored>(std::move(parsed.record));
}

Status ProfileStore::write(std::string_view name, const Stored& record) {
  ORTAVI_ASSIGN(bool waiting, needs_migration(name));
  if (waiting) {
    return failure("BACKUP_MIGRATION_REQUIRED",
                   "请先迁移旧版备份，再保存或切换；当前配置可以直接查看。");
  }
  return write_json(name, record);
}

Status ProfileStore::write_json(std::string_view name, const Stored& record) {
  std::filesystem::path file = path(name);

  // 1. The references the current file holds, then one per Stored object.
  std::vector<std::string> collected;
  {
    auto bytes = read_bounded(file);
    auto tree = bytes.ok() ? json::parse_strict(bytes->view()) : json::parse_strict("");
    bytes = SecretBytes();
    // Only the references matter here: walk the record and its commits.
    for (const json::Value* v = tree.ok() ? &*tree : nullptr; v != nullptr && v->is_object();) {
      auto ref = v->find("key_ref");
      if (ref != v->end() && ref->is_string()) {
        const std::string& r = ref->get_ref<const std::string&>();
        if (std::find(collected.begin(), collected.end(), r) == collected.end()) {
          collected.push_back(r);
        }
      }
      auto pending = v->find("pending");
      if (pending == v->end() || !pending->is_object()) break;
      auto commit = pending->find("commit");
      v = commit == pending->end() ? nullptr : &*commit;
    }
  }
  std::vector<std::string> added;
  auto drop_added = [&] {
    for (const std::string& a : added) (void)keychain_->remove(kKeyService, a);
  };
  std::vector<std::string> chosen;
  std::map<std::string, std::optional<SecretBytes>> known;  // ref -> password (nullopt: none)
  auto password_of = [&](const std::string& ref) -> Result<const std::optional<SecretBytes>*> {
    auto it = known.find(ref);
    if (it != known.end()) return &it->second;
    auto got = keychain_->get(kKeyService, ref);
    if (got.ok()) return &known.emplace(ref, std::move(got).value()).first->second;
    if (!keychain::is_not_found(got.error())) return vault_unavailable();
    return &known.emplace(ref, std::nullopt).first->second;
  };

  std::vector<std::optional<std::string>> refs;
  for (const Stored* s : chain(record)) {
    if (s->key.empty()) {
      refs.emplace_back(std::nullopt);
      continue;
    }
    std::optional<std::string> use;
    std::vector<std::string> candidates = chosen;
    candidates.insert(candidates.end(), collected.begin(), collected.end());
    for (const std::string& c : candidates) {
      if (c == kMasterKeyAccount) continue;
      auto pw = password_of(c);
      if (!pw.ok()) {
        drop_added();
        return std::move(pw).error();
      }
      if (*pw.value() && (*pw.value())->view() == s->key) {
        use = c;
        break;
      }
    }
    if (!use) {
      std::string fresh = ortavi_platform::uuid::v4_string();
      if (fresh.empty()) {
        drop_added();
        return vault_unavailable();
      }
      Status set = FAULT_POINT("profile_store.key_added") != 0
                       ? Status(vault_unavailable())
                       : keychain_->set(kKeyService, fresh, s->key);
      if (!set.ok()) {
        drop_added();
        return vault_unavailable();
      }
      added.push_back(fresh);
      known.emplace(fresh, SecretBytes(s->key));
      use = fresh;
    }
    if (std::find(chosen.begin(), chosen.end(), *use) == chosen.end()) chosen.push_back(*use);
    refs.push_back(use);
  }

  // 2-3. Serialised into a wiped buffer.
  SecretBytes out;
  out.reserve(128);
  {
    std::string text;
    if (!serialize(record, refs, &text)) {
      drop_added();
      return failure("PROFILE_STORE", "无法保存配置数据。");
    }
    if (text.size() > kOwnFileLimit - 1) {
      ortavi_platform::secret::wipe(text);
      drop_added();
      return failure("PROFILE_STORE", "配置备份过大，原件已保留。");
    }
    out.reserve(text.size() + 1);
    out.append(text);
    ortavi_platform::secret::wipe(text);
  }
  out.append("\n");

  // 4. Replaced in one step.
  Status written = atomic_write(file, out.view());
  if (!written.ok()) {
    // After a sync failure the new file is in place: its keys must stay.
    // The old ones stay too, in case the rename does not survive a crash.
    if (written.error().code != "WRITE_SYNC_FAILED") drop_added();
    return written;
  }

  // 5. Items the new file no longer names.
  for (const std::string& c : collected) {
    if (c == kMasterKeyAccount) continue;
    if (std::find(chosen.begin(), chosen.end(), c) == chosen.end()) {
      (void)keychain_->remove(kKeyService, c);
    }
  }
  return {};
}

Status ProfileStore::migrate(std::string_view name, MasterKey& master_key) {
  ORTAVI_ASSIGN(std::optional<Stored> existing, read(name));
  if (existing) return {};
  ORTAVI_ASSIGN(bool waiting, needs_migration(name));
  if (!waiting) return {};
  ORTAVI_ASSIGN(SecretBytes backup, read_bounded(legacy_path(name)));
  std::string_view b = backup.view();
  if (b.size() < 33 || b.substr(0, 4) != "OV01") {
    return failure("BACKUP_INVALID", "旧版备份格式无效，原件已保留。");
  }
  ORTAVI_ASSIGN(SecretBytes key, master_key.load());
  if (key.size() != 32) return failure("BACKUP_INVALID", "旧版备份主密钥无效。");
  std::string aad(kLegacyLabel);
  aad.append(name);
  SecretBytes plain;
  auto r = ortavi_platform::aes::gcm_decrypt(key.view(), b.substr(4, 12), aad, b.substr(16), &plain);
  key = SecretBytes();
  if (r == ortavi_platform::aes::GcmResult::bad_key) return failure("BACKUP_INVALID", "旧版备份主密钥无效。");
  if (r != ortavi_platform::aes::GcmResult::ok) {
    return failure("BACKUP_INVALID", "旧版备份校验失败，原件已保留。");
  }
  auto parsed = parse(plain.view());
  plain = SecretBytes();
  if (!parsed.ok()) return failure("BACKUP_INVALID", "旧版备份数据无效，原件已保留。");
  ORTAVI_TRY(resolve_keys(*keychain_, *parsed));
  return write_json(name, parsed->record);
}

Result<std::filesystem::path> ProfileStore::write_catalog(std::string_view bytes) {
  std::filesystem::path p = catalog_path(bytes);
  files::FileSystem& fs = files::system();
  files::FileStatus st;
  if (fs.stat(p, &st) != 0) {
    if (fs.create_directories(p.parent_path(), 0777) != 0) {
      return failure("PROFILE_STORE", "无法创建应用配置目录。");
    }
    ORTAVI_TRY(atomic_write(p, bytes));
    return p;
  }
  auto changed = [] {
    return failure("CODEX_CATALOG_CHANGED", "Corvana 的模型定义文件已被修改，请先检查该文件。");
  };
  files::FileStatus lst;
  if (fs.lstat(p, &lst) == 0 && lst.type == files::FileType::symlink) return changed();
  ORTAVI_ASSIGN(SecretBytes existing, read_bounded(p));
  if (existing.view() != bytes) return changed();
  return p;
}

Result<StoreLock> ProfileStore::lock() {
  files::FileSystem& fs = files::system();
  if (fs.create_directories(dir_, 0777) != 0) {
    return failure("PROFILE_STORE", "无法创建应用配置目录。");
  }
  files::Fd fd;
  if (fs.open(dir_ / "profiles.lock", O_RDWR | O_CREAT, 0600, &fd) != 0) {
    return failure("PROFILE_STORE", "无法锁定应用配置。");
  }
  if (fs.try_lock(fd.get()) != 0) {
    return failure("PROFILE_BUSY", "另一个窗口正在修改配置，请稍后重试。");
  }
  return StoreLock(std::move(fd));
}

}  // namespace ortavi_infrastructure::profile_store
