#include "ortavi_infrastructure/codex_sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_infrastructure::codex_sessions {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace sqlite = ortavi_platform::sqlite;

namespace {

constexpr const char* kGeneral = "旧会话已被其他程序修改，切换未完成；已保留配置和会话恢复记录。";
constexpr const char* kUnsupported = "Codex 会话数据库版本尚不支持，未更改配置或历史。";
constexpr const char* kBusy = "Codex 正在写入会话，请稍后重试；原历史保留。";
constexpr const char* kBackupDir = "无法备份旧会话元数据，配置与历史未修改。";
constexpr const char* kBackupCopy = "旧会话数据库备份失败，原历史与配置未修改。";
constexpr const char* kIncomplete = "旧会话元数据不完整；原配置和历史未修改。";
constexpr const char* kNoRoom = "此旧会话的 provider 字段不能等长迁移；原历史与分页索引未修改。";

constexpr std::array<std::string_view, 5> kGenericProviders = {"openai", "OpenAI", "custom",
                                                               "corvana", "corva"};
constexpr std::string_view kShortProvider = "c";
constexpr std::string_view kProviderKey = "\"model_provider\"";

constexpr const char* kThreadQuery =
    "SELECT id,rollout_path,model_provider FROM threads WHERE source IN ('cli','vscode','unknown')";
constexpr const char* kRoutesExist =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='ortavi_session_routes')";
constexpr const char* kRouteQuery = "SELECT provider_id FROM ortavi_session_routes WHERE thread_id=?";
constexpr const char* kThreadRow = "SELECT rollout_path,model_provider FROM threads WHERE id=?";
constexpr const char* kSetProvider = "UPDATE threads SET model_provider=? WHERE id=?";
constexpr const char* kCreateRoutes =
    "CREATE TABLE IF NOT EXISTS ortavi_session_routes(thread_id TEXT PRIMARY KEY,provider_id TEXT "
    "NOT NULL);";
constexpr const char* kAddSourceColumn =
    "ALTER TABLE ortavi_session_routes ADD COLUMN source_provider TEXT NOT NULL DEFAULT '';";
constexpr const char* kTrigger =
    "DROP TRIGGER IF EXISTS ortavi_session_route_update;\n"
    "CREATE TRIGGER ortavi_session_route_update AFTER UPDATE OF model_provider ON threads\n"
    "WHEN EXISTS(SELECT 1 FROM ortavi_session_routes WHERE thread_id=NEW.id AND "
    "provider_id<>NEW.model_provider\n"
    " AND (NEW.model_provider IN ('openai','OpenAI','custom','corvana','corva') OR "
    "source_provider=NEW.model_provider))\n"
    "BEGIN UPDATE threads SET model_provider=(SELECT provider_id FROM ortavi_session_routes WHERE "
    "thread_id=NEW.id) WHERE id=NEW.id; END;";
constexpr const char* kDropRoutes =
    "DROP TRIGGER ortavi_session_route_update;DROP TABLE ortavi_session_routes;";

AppError fail(const char* message) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "CODEX_SESSION_SWITCH",
                              message);
}
AppError general() { return fail(kGeneral); }

bool is_generic(std::string_view p) {
  for (std::string_view g : kGenericProviders) {
    if (g == p) return true;
  }
  return false;
}
bool is_own(std::string_view p) { return p == default_provider() || p == kShortProvider; }

// Closes a descriptor however the function returns.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool pread_all(int fd, char* buf, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool pwrite_all(ortavi_platform::files::FileSystem& fs, int fd, std::string_view bytes, off_t at) {
  if (FAULT_POINT("codex_sessions.header_write") != 0) return false;
  return fs.write_at(fd, bytes, static_cast<std::uint64_t>(at)) == 0;
}

bool full_sync(ortavi_platform::files::FileSystem& fs, int fd) {
  if (FAULT_POINT("codex_sessions.header_sync") != 0) return false;
  return fs.full_sync(fd) == 0;
}

// `inner` lies below `outer` (both canonical), compared element by element.
bool inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

std::string json_string(std::string_view s) { return json::write(json::Value(std::string(s))); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<sqlite::Database> open_database(const fs::path& home, int flags,
                                       std::chrono::milliseconds busy) {
  auto db = sqlite::Database::open((home / kDatabaseName).string(), flags);
  if (!db) return general();
  if (!db->busy_timeout(static_cast<int>(busy.count()))) return general();
  return std::move(db).value();
}

// One statement prepared once and run once per thread. Every run ends with a
// reset, so no read stays open on a table that a later step drops.
class Query {
 public:
  static Result<Query> prepare(sqlite::Database& db, const char* sql) {
    auto st = db.prepare(sql);
    if (!st) return general();
    return Query(std::move(st).value());
  }
  // The first row, or none.
  Result<std::optional<sqlite::Row>> row(std::initializer_list<sqlite::Value> params) {
    if (!st_.bind_all(params)) return finish(general());
    auto more = st_.step();
    if (!more) return finish(general());
    std::optional<sqlite::Row> row;
    if (*more) row = st_.row();
    (void)st_.reset();
    return row;
  }
  Status run(std::initializer_list<sqlite::Value> params) {
    if (!st_.bind_all(params)) return finish(general());
    for (;;) {
      auto more = st_.step();
      if (!more) return finish(general());
      if (!*more) break;
    }
    (void)st_.reset();
    return {};
  }

 private:
  explicit Query(sqlite::Statement st) : st_(std::move(st)) {}
  AppError finish(AppError e) {
    (void)st_.reset();
    return e;
  }
  sqlite::Statement st_;
};

// The route of a thread: its provider_id, or none.
Result<std::optional<std::string>> route_of(Query& routes, const std::string& thread) {
  ORTAVI_ASSIGN(auto row, routes.row({thread}));
  if (!row) return std::optional<std::string>();
  auto text = row->text(0);
  if (!text) return general();
  return std::optional<std::string>(std::move(*text));
}

const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// payload.model_provider of a parsed header, when it is a string.
const std::string* header_provider(const json::Value& header) {
  const json::Value* payload = member(header, "payload");
  const json::Value* p = payload == nullptr ? nullptr : member(*payload, "model_provider");
  if (p == nullptr || !p->is_string()) return nullptr;
  return &p->get_ref<const std::string&>();
}

struct Candidate {
  std::string id;
  std::string rollout_path;
  std::string model_provider;
  std::string header;
  std::optional<std::string> route;
  std::string header_provider;
};

// A header rewritten by apply, with the bytes it held just before.
struct Rewritten {
  fs::path path;
  std::string previous;
};

// Puts rewritten headers back, newest first. A header that cannot be read
// stops the restore: that error is the result.
Status restore(const std::vector<Rewritten>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    auto now = read_header(it->path);
    if (!now) return std::move(now).error();
    (void)write_header(it->path, *now, it->previous);
  }
  return {};
}

}  // namespace

std::string_view default_provider() { return "corva"; }

// ---- session headers --------------------------------------------------------

Result<std::string> read_header(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return general();
  std::string header;
  std::array<char, 8192> buf{};
  while (header.size() < kMaxHeaderBytes) {
    const std::size_t want = std::min(buf.size(), kMaxHeaderBytes - header.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return general();
    if (n == 0) break;
    const std::string_view got(buf.data(), static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    if (lf != std::string_view::npos) {
      header.append(got.substr(0, lf + 1));
      return header;
    }
    header.append(got);
  }
  return fail(kIncomplete);
}

Result<std::string> patch_header(std::string_view header, std::string_view thread_id,
                                 std::string_view provider) {
  auto parsed = json::parse_strict(header);
  if (!parsed) return general();
  const json::Value* type = member(*parsed, "type");
  const json::Value* payload = member(*parsed, "payload");
  const json::Value* id = payload == nullptr ? nullptr : member(*payload, "id");
  const std::string* old = header_provider(*parsed);
  if (type == nullptr || *type != "session_meta" || id == nullptr || !id->is_string() ||
      id->get_ref<const std::string&>() != thread_id || old == nullptr) {
    return general();
  }
  if (*old == provider) return std::string(header);

  const std::size_t key_at = header.find(kProviderKey);
  if (key_at == std::string_view::npos ||
      header.find(kProviderKey, key_at + 1) != std::string_view::npos) {
    return general();
  }
  std::size_t at = key_at + kProviderKey.size();
  while (at < header.size() && is_ws(header[at])) ++at;
  if (at >= header.size() || header[at] != ':') return general();
  ++at;
  while (at < header.size() && is_ws(header[at])) ++at;
  const std::string old_text = json_string(*old);
  if (header.substr(at, old_text.size()) != old_text) return general();
  std::size_t room_end = at + old_text.size();
  while (room_end < header.size() && is_ws(header[room_end])) ++room_end;
  const std::string new_text = json_string(provider);
  if (new_text.size() > room_end - at) return fail(kNoRoom);

  std::string out(header);
  out.replace(at, room_end - at, room_end - at, ' ');
  out.replace(at, new_text.size(), new_text);

  json::Value expected = *parsed;
  expected["payload"]["model_provider"] = std::string(provider);
  auto again = json::parse_strict(out);
  if (!again || !json::equal(*again, expected)) return general();
  return out;
}

Status write_header(const fs::path& path, std::string_view expected,
                    std::string_view replacement, ortavi_platform::files::FileSystem& files) {
  if (expected.size() != replacement.size()) return general();
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return general();
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return general();
  std::string current(expected.size(), '\0');
  if (!pread_all(fd.get(), current.data(), current.size(), 0) || current != expected) {
    return general();
  }
  std::size_t first = 0;
  while (first < expected.size() && expected[first] == replacement[first]) ++first;
  if (first == expected.size()) return {};
  std::size_t last = expected.size() - 1;
  while (expected[last] == replacement[last]) --last;
  const std::size_t len = last - first + 1;
  const auto at = static_cast<off_t>(first);
  // The times go back unless Codex appended meanwhile (its append keeps its own).
  const std::array<timespec, 2> times = {before.st_atim, before.st_mtim};
  auto set_times_back = [&]() -> bool {
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return false;
    return after.st_size != before.st_size || ::futimens(fd.get(), times.data()) == 0;
  };
  if (!pwrite_all(files, fd.get(), replacement.substr(first, len), at) || !full_sync(files, fd.get())) {
    // Put the old bytes and times back at once; this repair is best effort.
    (void)pwrite_all(files, fd.get(), expected.substr(first, len), at);
    (void)files.full_sync(fd.get());
    (void)set_times_back();
    return general();
  }
  if (!set_times_back()) return general();
  return {};
}

// ---- planning -----------------------------------------------------------------

Result<std::optional<Journal>> Journal::prepare(const fs::path& home, std::string_view current) {
  struct stat db_stat {};
  if (::stat((home / kDatabaseName).c_str(), &db_stat) != 0) return std::optional<Journal>();
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return general();

  ORTAVI_ASSIGN(sqlite::Database db,
                open_database(canonical_home, sqlite::kReadOnly, kBusyTimeout));
  auto threads = db.prepare(kThreadQuery);
  if (!threads) return fail(kUnsupported);

  Journal j;
  j.home = canonical_home;
  j.provider = current == kShortProvider ? std::string(kShortProvider)
                                         : std::string(default_provider());
  auto routes_exist = db.query_row(kRoutesExist);
  if (!routes_exist || !routes_exist->has_value()) return general();
  const bool have_routes = (*routes_exist)->integer(0).value_or(0) != 0;
  std::optional<Query> routes;
  if (have_routes) {
    ORTAVI_ASSIGN(routes, Query::prepare(db, kRouteQuery));
  }

  std::vector<Candidate> candidates;
  for (;;) {
    auto more = threads->step();
    if (!more) return general();
    if (!*more) break;
    const sqlite::Row row = threads->row();
    auto id = row.text(0);
    auto rollout = row.text(1);
    auto model_provider = row.text(2);
    if (!id || !rollout || !model_provider) return general();

    std::optional<std::string> route;
    if (routes) {
      ORTAVI_ASSIGN(route, route_of(*routes, *id));
    }
    const bool own_route = route && is_own(*route);
    const bool managed = is_generic(*model_provider) || *model_provider == current ||
                         (own_route && *route == *model_provider);
    if (!managed) continue;
    if (route && !own_route) return general();

    const fs::path file(*rollout);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return general();
    }
    if (!S_ISREG(st.st_mode)) return general();
    const fs::path canonical_file = fs::canonical(file, ec);
    if (ec || !inside(canonical_home, canonical_file)) return general();

    ORTAVI_ASSIGN(std::string header, read_header(file));
    auto parsed = json::parse_strict(header);
    if (!parsed) return general();
    const std::string* named = header_provider(*parsed);
    if (named == nullptr) return general();
    if (!is_generic(*named)) {
      if (*named != current && !(own_route && *named == *route)) return general();
      if (named->empty()) return general();
      if (named->size() <= 4) j.provider = kShortProvider;
    }
    if (route && *route == kShortProvider) j.provider = kShortProvider;
    candidates.push_back(Candidate{std::move(*id), std::move(*rollout), std::move(*model_provider),
                                   std::move(header), std::move(route), *named});
  }

  for (Candidate& c : candidates) {
    ORTAVI_ASSIGN(std::string target, patch_header(c.header, c.id, j.provider));
    ++j.managed_threads;
    if (!c.route) {
      j.bindings.push_back(c.id);
      j.binding_sources[c.id] = c.header_provider;
    } else if (*c.route != j.provider) {
      j.previous_bindings[c.id] = *c.route;
    }
    if (target != c.header || c.model_provider != j.provider) {
      j.changes.push_back(Change{c.id, fs::path(c.rollout_path), std::move(c.model_provider),
                                 std::move(c.header), std::move(target)});
    }
  }
  return std::optional<Journal>(std::move(j));
}

// ---- backup -----------------------------------------------------------------------

Status Journal::backup() const {
  if (idle()) return {};
  // Owner-only from the first moment: the directories are never wider.
  const fs::path parent = home / kBackupDirName;
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return fail(kBackupDir);
  const fs::path dir = parent / ortavi_platform::uuid::v4_string();
  if (int e = FAULT_POINT("codex_sessions.backup_dir")) {
    errno = e;
    return fail(kBackupDir);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(kBackupDir);
  if (int e = FAULT_POINT("codex_sessions.backup_mode")) {
    errno = e;
    return general();
  }
  if (::chmod(dir.c_str(), 0700) != 0) return general();

  ORTAVI_ASSIGN(sqlite::Database db, open_database(home, sqlite::kReadOnly, kBusyTimeout));
  const fs::path copy = dir / "state.sqlite";
  if (int e = FAULT_POINT("codex_sessions.backup_copy")) {
    errno = e;
    return fail(kBackupCopy);
  }
  if (!db.backup_to(copy.string())) return fail(kBackupCopy);

  auto stored = to_json(*this);
  if (!stored) return general();
  ORTAVI_TRY(profile_store::atomic_write(dir / "metadata.json", json::write(*stored)));
  if (::chmod(copy.c_str(), 0600) != 0) return general();
  return {};
}

// ---- applying -----------------------------------------------------------------------

Status Journal::apply(bool reverse, std::chrono::milliseconds busy) const {
  if (idle()) return {};
  // Read-write but never created: a database that vanished is an error.
  ORTAVI_ASSIGN(sqlite::Database db,
                open_database(home, sqlite::kReadWrite | sqlite::kUri | sqlite::kNoMutex, busy));
  if (int e = FAULT_POINT("codex_sessions.begin")) {
    errno = e;
    return fail(kBusy);
  }
  auto tx = db.begin_immediate();
  if (!tx) return fail(kBusy);

  // Everything is checked before anything is written.
  ORTAVI_ASSIGN(Query thread_row, Query::prepare(db, kThreadRow));
  for (const Change& c : changes) {
    ORTAVI_ASSIGN(auto row, thread_row.row({c.id}));
    if (!row) return general();
    auto rollout = row->text(0);
    auto model_provider = row->text(1);
    if (!rollout || !model_provider) return general();
    ORTAVI_ASSIGN(std::string header, read_header(c.path));
    if (fs::path(*rollout) != c.path ||
        (*model_provider != c.provider_before && *model_provider != provider) ||
        (header != c.header_before && header != c.header_after)) {
      return general();
    }
  }

  // The routes table and its trigger.
  if (!db.exec(kCreateRoutes)) return general();
  {
    auto columns = db.prepare("PRAGMA table_info(ortavi_session_routes)");
    if (!columns) return general();
    bool has_source = false;
    for (;;) {
      auto more = columns->step();
      if (!more) return general();
      if (!*more) break;
      if (columns->row().text(1) == std::optional<std::string>("source_provider")) {
        has_source = true;
      }
    }
    if (!has_source && !db.exec(kAddSourceColumn)) return general();
  }
  if (!db.exec(kTrigger)) return general();

  ORTAVI_ASSIGN(Query routes, Query::prepare(db, kRouteQuery));
  ORTAVI_ASSIGN(Query set_provider, Query::prepare(db, kSetProvider));
  for (const auto& [thread, earlier] : previous_bindings) {
    ORTAVI_ASSIGN(auto route, route_of(routes, thread));
    if (!route || (*route != earlier && *route != provider)) return general();
    const std::string& to = reverse ? earlier : provider;
    if (!db.run("UPDATE ortavi_session_routes SET provider_id=? WHERE thread_id=?", {to, thread})) {
      return general();
    }
  }
  ORTAVI_ASSIGN(Query bind,
                Query::prepare(db, reverse ? "DELETE FROM ortavi_session_routes WHERE thread_id=? "
                                             "AND provider_id=?"
                                           : "INSERT OR IGNORE INTO ortavi_session_routes(thread_id,"
                                             "provider_id,source_provider) VALUES(?,?,?)"));
  for (const std::string& thread : bindings) {
    ORTAVI_ASSIGN(auto route, route_of(routes, thread));
    if (route && *route != provider) return general();
    if (!reverse) {
      const auto source = binding_sources.find(thread);
      const std::string from = source == binding_sources.end() ? std::string() : source->second;
      ORTAVI_TRY(bind.run({thread, provider, from}));
      ORTAVI_TRY(set_provider.run({provider, thread}));
    } else {
      ORTAVI_TRY(bind.run({thread, provider}));
    }
  }

  // Headers, rewritten inside the transaction so Codex sees both or neither.
  std::vector<Rewritten> done;
  auto rewrite = [&]() -> Status {
    for (const Change& c : changes) {
      const std::string& target = reverse ? c.header_before : c.header_after;
      const std::string& other = reverse ? c.header_after : c.header_before;
      ORTAVI_ASSIGN(std::string header, read_header(c.path));
      if (header != target) {
        ORTAVI_TRY(write_header(c.path, other, target));
        done.push_back(Rewritten{c.path, std::move(header)});
      }
      if (int e = FAULT_POINT("codex_sessions.apply_change")) {
        errno = e;
        return general();
      }
      ORTAVI_TRY(set_provider.run({reverse ? c.provider_before : provider, c.id}));
    }
    if (reverse) {
      auto count = db.query_row("SELECT COUNT(*) FROM ortavi_session_routes");
      if (!count || !count->has_value()) return general();
      if ((*count)->integer(0).value_or(-1) == 0 && !db.exec(kDropRoutes)) return general();
    }
    return {};
  };
  if (Status st = rewrite(); !st) {
    Status restored = restore(done);
    tx->rollback();
    return restored ? std::move(st) : std::move(restored);
  }
  if (int e = FAULT_POINT("codex_sessions.commit"); e != 0 || !tx->commit()) {
    errno = e;
    tx->rollback();
    ORTAVI_TRY(restore(done));
    return general();
  }
  return {};
}

// ---- stored form --------------------------------------------------------------------

namespace {

// Text written into the stored form: the writer would replace bytes that are
// not UTF-8, so such text cannot be stored.
Result<std::string> stored_text(std::string_view s) {
  if (!ortavi_platform::unicode::is_valid_utf8(s)) return general();
  return std::string(s);
}

json::Record header_json(const std::string& bytes) {
  if (ortavi_platform::unicode::is_valid_utf8(bytes)) return json::Record(bytes);
  json::Record a = json::Record::array();
  for (unsigned char b : bytes) a.push_back(static_cast<std::uint64_t>(b));
  return a;
}

template <class J>
const J* get(const J& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

template <class J>
bool read_string(const J* v, std::string* out) {
  if (v == nullptr || !v->is_string()) return false;
  *out = v->template get<std::string>();
  return true;
}

template <class J>
bool read_bytes(const J* v, std::string* out) {
  if (v == nullptr) return false;
  if (v->is_string()) {
    *out = v->template get<std::string>();
    return true;
  }
  if (!v->is_array()) return false;
  out->clear();
  out->reserve(v->size());
  for (const J& e : *v) {
    if (!e.is_number_integer()) return false;
    const auto n = e.template get<std::int64_t>();
    if (n < 0 || n > 255) return false;
    out->push_back(static_cast<char>(static_cast<unsigned char>(n)));
  }
  return true;
}

template <class J>
bool read_map(const J* v, std::map<std::string, std::string>* out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return false;
    (*out)[it.key()] = it.value().template get<std::string>();
  }
  return true;
}

template <class J>
Result<Journal> read_journal(const J& s) {
  if (!s.is_object()) return general();
  Journal j;
  std::string text;
  if (!read_string(get(s, "home"), &text)) return general();
  j.home = text;
  const J* changes = get(s, "changes");
  if (changes == nullptr || !changes->is_array()) return general();
  for (const J& c : *changes) {
    if (!c.is_object()) return general();
    Change change;
    std::string path;
    if (!read_string(get(c, "id"), &change.id) || !read_string(get(c, "path"), &path) ||
        !read_string(get(c, "provider_before"), &change.provider_before) ||
        !read_bytes(get(c, "header_before"), &change.header_before) ||
        !read_bytes(get(c, "header_after"), &change.header_after)) {
      return general();
    }
    change.path = path;
    j.changes.push_back(std::move(change));
  }
  const J* managed = get(s, "managed_threads");
  if (managed == nullptr || !managed->is_number_integer() ||
      (!managed->is_number_unsigned() && managed->template get<std::int64_t>() < 0)) {
    return general();
  }
  j.managed_threads = managed->template get<std::uint64_t>();
  if (const J* bindings = get(s, "bindings"); bindings != nullptr && !bindings->is_null()) {
    if (!bindings->is_array()) return general();
    for (const J& b : *bindings) {
      if (!b.is_string()) return general();
      j.bindings.push_back(b.template get<std::string>());
    }
  }
  if (const J* provider = get(s, "provider"); provider != nullptr && !provider->is_null()) {
    if (!read_string(provider, &j.provider)) return general();
  }
  if (!read_map(get(s, "previous_bindings"), &j.previous_bindings) ||
      !read_map(get(s, "binding_sources"), &j.binding_sources)) {
    return general();
  }
  return j;
}

}  // namespace

Result<json::Record> to_json(const Journal& j) {
  json::Record out = json::Record::object();
  ORTAVI_ASSIGN(out["home"], stored_text(j.home.native()));
  json::Record changes = json::Record::array();
  for (const Change& c : j.changes) {
    json::Record change = json::Record::object();
    ORTAVI_ASSIGN(change["id"], stored_text(c.id));
    ORTAVI_ASSIGN(change["path"], stored_text(c.path.native()));
    ORTAVI_ASSIGN(change["provider_before"], stored_text(c.provider_before));
    change["header_before"] = header_json(c.header_before);
    change["header_after"] = header_json(c.header_after);
    changes.push_back(std::move(change));
  }
  out["changes"] = std::move(changes);
  out["managed_threads"] = j.managed_threads;
  json::Record bindings = json::Record::array();
  for (const std::string& b : j.bindings) {
    ORTAVI_ASSIGN(std::string t, stored_text(b));
    bindings.push_back(std::move(t));
  }
  out["bindings"] = std::move(bindings);
  ORTAVI_ASSIGN(out["provider"], stored_text(j.provider));
  for (const char* name : {"previous_bindings", "binding_sources"}) {
    const auto& map = std::string_view(name) == "previous_bindings" ? j.previous_bindings
                                                                    : j.binding_sources;
    json::Record obj = json::Record::object();
    for (const auto& [k, v] : map) {
      ORTAVI_ASSIGN(std::string key, stored_text(k));
      ORTAVI_ASSIGN(obj[key], stored_text(v));
    }
    out[name] = std::move(obj);
  }
  return out;
}

Result<Journal> from_json(const json::Value& stored) { return read_journal(stored); }
Result<Journal> from_json(const json::Record& stored) { return read_journal(stored); }

}  // namespace ortavi_infrastructure::codex_sessions
