#include "ortavi_infrastructure/codex_sessions.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ortavi_domain/errors.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/bounded_read.hpp"
#include "ortavi_platform/digest.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/files.hpp"
#include "ortavi_platform/json_literal.hpp"
#include "ortavi_platform/parallel.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform/unicode.hpp"
#include "ortavi_platform/uuid.hpp"

namespace ortavi_infrastructure::codex_sessions {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace sqlite = ortavi_platform::sqlite;
namespace files = ortavi_platform::files;

namespace {

// The cases a caller of this module can meet, each with its own message.
enum class Reason { general, unsupported, busy, backup_dir, backup_copy, incomplete, no_room };

const char* message_of(Reason r) {
  switch (r) {
    case Reason::unsupported:
      return "Codex 会话数据库版本尚不支持，未更改配置或历史。";
    case Reason::busy:
      return "Codex 正在写入会话，请稍后重试；原历史保留。";
    case Reason::backup_dir:
      return "无法备份旧会话元数据，配置与历史未修改。";
    case Reason::backup_copy:
      return "旧会话数据库备份失败，原历史与配置未修改。";
    case Reason::incomplete:
      return "旧会话元数据不完整；原配置和历史未修改。";
    case Reason::no_room:
      return "此旧会话的 provider 字段不能等长迁移；原历史与分页索引未修改。";
    case Reason::general:
      break;
  }
  return "旧会话已被其他程序修改，切换未完成；已保留配置和会话恢复记录。";
}

constexpr std::array<std::string_view, 5> kGenericProviders = {"openai", "OpenAI", "custom", "corvana", "corva"};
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
constexpr const char* kDropTrigger = "DROP TRIGGER IF EXISTS ortavi_session_route_update;";
constexpr const char* kCreateTrigger =
    "CREATE TRIGGER ortavi_session_route_update AFTER UPDATE OF model_provider ON threads\n"
    "WHEN EXISTS(SELECT 1 FROM ortavi_session_routes WHERE thread_id=NEW.id AND "
    "provider_id<>NEW.model_provider\n"
    " AND (NEW.model_provider IN ('openai','OpenAI','custom','corvana','corva') OR "
    "source_provider=NEW.model_provider))\n"
    "BEGIN UPDATE threads SET model_provider=(SELECT provider_id FROM ortavi_session_routes WHERE "
    "thread_id=NEW.id) WHERE id=NEW.id; END;";
constexpr const char* kDropRoutes = "DROP TRIGGER ortavi_session_route_update;DROP TABLE ortavi_session_routes;";

AppError fail(Reason reason) {
  return ortavi_domain::raise(ortavi_domain::Subsystem::environment, "CODEX_SESSION_SWITCH", message_of(reason));
}
AppError general() { return fail(Reason::general); }

bool is_generic(std::string_view p) {
  for (std::string_view g : kGenericProviders) {
    if (g == p) return true;
  }
  return false;
}
bool is_own(std::string_view p) { return p == default_provider() || p == kShortProvider; }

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

bool pwrite_all(files::FileSystem& fs, int fd, std::string_view bytes, off_t at) {
  if (FAULT_POINT("codex_sessions.header_write") != 0) return false;
  return fs.write_at(fd, bytes, static_cast<std::uint64_t>(at)) == 0;
}

bool full_sync(files::FileSystem& fs, int fd) {
  if (FAULT_POINT("codex_sessions.header_sync") != 0) return false;
  return fs.full_sync(fd) == 0;
}

// Descriptors apply may hold open between its check and its write: half
// of what the process may open.
long long descriptor_room() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<long long>(limit.rlim_cur / 2);
}

// Fault tests need one order of steps in every run: none of them then runs
// beside another.
unsigned flush_threads() { return ortavi_platform::fault::armed() ? 0 : kFlushThreads; }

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

Result<sqlite::Database> open_database(const fs::path& home, int flags, std::chrono::milliseconds busy) {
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

// A managed thread as the thread query gave it.
struct Managed {
  std::string id;
  std::string rollout_path;
  std::string model_provider;
  std::optional<std::string> route;
};

// What planning found in one managed thread's session file.
struct Planned {
  std::optional<AppError> error;  // the thread fails the plan
  bool skipped = false;           // no session file: left alone
  bool short_provider = false;    // its provider forces the one-letter id
  std::string header;
  std::string header_provider;
  Result<std::string> target = std::string();  // the header patched
};

}  // namespace

std::string_view default_provider() { return "corva"; }

// ---- session headers --------------------------------------------------------

Result<std::string> read_header(const fs::path& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return general();
  std::string header;
  std::array<char, 8192> buf;  // filled by each read before use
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
  return fail(Reason::incomplete);
}

namespace {

// In a header already read as strict JSON, whether the member name starting
// at `key_at` belongs directly to the object of the top level's "payload",
// that name written plainly. A scan of the text before it: with no member
// name repeated, that settles which value follows the name.
bool names_payload_member(std::string_view text, std::size_t key_at) {
  constexpr std::string_view kPayload = "\"payload\"";
  std::size_t depth = 0;
  bool top_object = false;     // the container at depth 1 is an object
  bool inner_object = false;   // so is the one at depth 2
  std::string_view last_name;  // the last string at depth 1
  std::string_view opened_by;  // the name before the container at depth 2
  for (std::size_t i = 0; i < key_at;) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote: the next one behind an even run of backslashes.
      std::size_t end = i;
      for (;;) {
        end = text.find('"', end + 1);
        if (end >= key_at) return false;
        std::size_t backslashes = 0;
        while (text[end - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      if (depth == 1) last_name = text.substr(i, end + 1 - i);
      i = end + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == 0) top_object = c == '{';
      if (depth == 1) {
        opened_by = last_name;
        inner_object = c == '{';
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;
      --depth;
    }
    ++i;
  }
  return depth == 2 && top_object && inner_object && opened_by == kPayload;
}

// A provider whose JSON text is the provider in quotes.
bool plain_text(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// What planning needs of a header read as strict JSON.
struct HeaderFacts {
  bool session_meta = false;            // the top level's "type" is "session_meta"
  std::optional<std::string> id;        // payload.id, when a string
  std::optional<std::string> provider;  // payload.model_provider, when a string
};

HeaderFacts facts_of(const json::Value& parsed) {
  HeaderFacts f;
  const json::Value* type = member(parsed, "type");
  f.session_meta = type != nullptr && *type == "session_meta";
  const json::Value* payload = member(parsed, "payload");
  const json::Value* id = payload == nullptr ? nullptr : member(*payload, "id");
  if (id != nullptr && id->is_string()) f.id = id->get_ref<const std::string&>();
  if (const std::string* p = header_provider(parsed)) f.provider = *p;
  return f;
}

// Collects the facts while the streaming reader checks the text, building no
// tree. A number it cannot vouch for (one the value model's reader might
// find too large) leaves the verdict to that reader.
class FactsVisitor : public json::literal::Visitor {
 public:
  HeaderFacts facts;
  bool unsure = false;

  void value(const json::literal::Path& path, json::literal::Kind kind, std::string_view text, bool) override {
    using json::literal::Kind;
    if (kind == Kind::number) {
      // Without an exponent and this short, a number is far below a double's limit.
      unsure = unsure || text.size() > 300 || text.find_first_of("eE") != std::string_view::npos;
      return;
    }
    if (kind != Kind::string || path.empty() || !path[0].is_member) return;
    if (path.size() == 1) {
      if (path[0].name == "type") facts.session_meta = text == "session_meta";
    } else if (path.size() == 2 && path[1].is_member && path[0].name == "payload") {
      if (path[1].name == "id") facts.id = std::string(text);
      if (path[1].name == "model_provider") facts.provider = std::string(text);
    }
  }
};

// The facts of a header, or none when it is no strict JSON text.
std::optional<HeaderFacts> read_facts(std::string_view header) {
  FactsVisitor v;
  const bool read = json::literal::read(header, v);
  if (!v.unsure) {
    if (!read) return std::nullopt;
    return std::move(v.facts);
  }
  auto parsed = json::parse_strict(header);
  if (!parsed) return std::nullopt;
  return facts_of(*parsed);
}

// patch_header on a header whose facts are known.
Result<std::string> patch_with(std::string_view header, const HeaderFacts& facts, std::string_view thread_id,
                               std::string_view provider) {
  if (!facts.session_meta || facts.id != thread_id || !facts.provider) return general();
  const std::string* old = &*facts.provider;
  if (*old == provider) return std::string(header);

  const std::size_t key_at = header.find(kProviderKey);
  if (key_at == std::string_view::npos || header.find(kProviderKey, key_at + 1) != std::string_view::npos) {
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
  if (new_text.size() > room_end - at) return fail(Reason::no_room);

  std::string out(header);
  out.replace(at, room_end - at, room_end - at, ' ');
  out.replace(at, new_text.size(), new_text);

  // One plain string and blanks in place of the payload's own value and its
  // blanks: the text reads as before but for that value.
  if (plain_text(provider) && names_payload_member(header, key_at)) return out;
  // Otherwise the result must read as the header with only that one value
  // changed: put the old value back into the fresh reading and compare.
  auto parsed = json::parse_strict(header);
  auto again = json::parse_strict(out);
  if (!parsed || !again) return general();
  const std::string* now = header_provider(*again);
  if (now == nullptr || *now != provider) return general();
  (*again)["payload"]["model_provider"] = *old;
  if (!json::equal(*again, *parsed)) return general();
  return out;
}

}  // namespace

Result<std::string> patch_header(std::string_view header, std::string_view thread_id, std::string_view provider) {
  const std::optional<HeaderFacts> facts = read_facts(header);
  if (!facts) return general();
  return patch_with(header, *facts, thread_id, provider);
}

namespace {

// Writes the range in which `expected` (the file's current start) and
// `replacement` differ, flushes it and sets the times of `before` back.
Status rewrite_range(files::FileSystem& fs, int fd, const struct stat& before, std::string_view expected,
                     std::string_view replacement) {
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
    if (::fstat(fd, &after) != 0) return false;
    return after.st_size != before.st_size || ::futimens(fd, times.data()) == 0;
  };
  // The times go back before the flush, so that one flush covers both.
  if (!pwrite_all(fs, fd, replacement.substr(first, len), at) || !set_times_back() || !full_sync(fs, fd)) {
    // Put the old bytes and times back at once; this repair is best effort.
    (void)pwrite_all(fs, fd, expected.substr(first, len), at);
    (void)set_times_back();
    (void)fs.full_sync(fd);
    return general();
  }
  return {};
}

// A header as read_header gives it: its one line feed is its last byte.
bool one_line(std::string_view h) { return !h.empty() && h.find('\n') == h.size() - 1; }

// The first `n` bytes of an open file, in a buffer of the calling thread
// (valid until its next call); none when the file is shorter.
const std::string* read_start(int fd, std::size_t n) {
  thread_local std::string buf;
  buf.resize(n);
  if (!pread_all(fd, buf.data(), n, 0)) return nullptr;
  return &buf;
}

// Which of two headers of equal length the file at `path` begins with, read
// in one pass: 0 for `a`, 1 for `b`, -1 for neither or when that cannot be
// told this way (the caller then reads the header as read_header does, for
// its exact outcome). `flags` open the file unless `fd` holds it open
// already; `fd` and `st` (when given) receive it open and its metadata.
int starts_with_one_of(const fs::path& path, std::string_view a, std::string_view b, int flags, files::Fd* fd,
                       struct stat* st) {
  if (a.size() != b.size() || !one_line(a) || !one_line(b)) return -1;
  files::Fd f = fd != nullptr && fd->valid()
                    ? std::move(*fd)
                    : files::Fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f.valid()) return -1;
  if (st != nullptr && ::fstat(f.get(), st) != 0) return -1;
  const std::string* start = read_start(f.get(), a.size());
  if (start == nullptr) return -1;
  const int which = *start == a ? 0 : *start == b ? 1 : -1;
  if (fd != nullptr) *fd = std::move(f);
  return which;
}

// Checks before apply writes anything: the header is still one of the two
// sides of the change. `keep` (when given) receives the file open for the
// write that follows.
Status check_header(const Change& c, files::Fd* keep) {
  const int flags = keep != nullptr ? O_RDWR : O_RDONLY;
  if (starts_with_one_of(c.path, c.header_before, c.header_after, flags, keep, nullptr) >= 0) {
    return {};
  }
  if (keep != nullptr) keep->reset();
  ORTAVI_ASSIGN(std::string header, read_header(c.path));
  if (header != c.header_before && header != c.header_after) return general();
  return {};
}

// What apply did to one header.
struct Outcome {
  bool rewritten = false;
  std::optional<std::string> previous;  // the bytes before, when not `other`
  std::optional<AppError> error;
};

// Brings the header at `path` to `target` from `other`, as apply's step for
// one change: nothing when it is already `target`. `fd` is the file open
// for writing, when the check kept it.
Status bring_to(const fs::path& path, const std::string& other, const std::string& target, Outcome* out,
                files::Fd fd = files::Fd()) {
  struct stat st {};
  const int which = starts_with_one_of(path, target, other, O_RDWR, &fd, &st);
  if (which == 0) return {};
  if (which == 1) {
    ORTAVI_TRY(rewrite_range(files::system(), fd.get(), st, other, target));
    out->rewritten = true;
    return {};
  }
  fd.reset();
  ORTAVI_ASSIGN(std::string header, read_header(path));
  if (header == target) return {};
  ORTAVI_TRY(write_header(path, other, target));
  out->rewritten = true;
  if (header != other) out->previous = std::move(header);
  return {};
}

}  // namespace

Status write_header(const fs::path& path, std::string_view expected, std::string_view replacement,
                    files::FileSystem& fs) {
  if (expected.size() != replacement.size()) return general();
  files::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return general();
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return general();
  const std::string* current = read_start(fd.get(), expected.size());
  if (current == nullptr || *current != expected) return general();
  return rewrite_range(fs, fd.get(), before, expected, replacement);
}

// ---- planning -----------------------------------------------------------------

namespace {

// The canonical forms of the directories of one planning run, shared by its
// threads: the session files lie in a few directories, each resolved once.
class Directories {
 public:
  std::optional<fs::path> canonical(const fs::path& dir) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = known_.find(dir.native());
      if (it != known_.end()) return it->second;
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    return known_.emplace(dir.native(), std::move(resolved)).first->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, fs::path> known_;
};

// The checks of one managed thread's session file, its header read and
// patched for `provider`.
Planned plan_file(const Managed& m, const fs::path& home, std::string_view current, const std::string& provider,
                  Directories& dirs) {
  Planned p;
  const fs::path file(m.rollout_path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      p.skipped = true;
    } else {
      p.error = general();
    }
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.error = general();
    return p;
  }
  // A regular file, no link: its canonical path is its directory's and its name.
  const std::optional<fs::path> dir = dirs.canonical(file.parent_path());
  if (!dir || !inside(home, *dir / file.filename())) {
    p.error = general();
    return p;
  }
  auto header = read_header(file);
  if (!header) {
    p.error = std::move(header).error();
    return p;
  }
  const std::optional<HeaderFacts> facts = read_facts(*header);
  const std::string* named = facts && facts->provider ? &*facts->provider : nullptr;
  if (named == nullptr) {
    p.error = general();
    return p;
  }
  if (!is_generic(*named)) {
    const bool own_route = m.route && is_own(*m.route);
    if ((*named != current && !(own_route && *named == *m.route)) || named->empty()) {
      p.error = general();
      return p;
    }
    p.short_provider = named->size() <= 4;
  }
  p.header_provider = *named;
  p.target = patch_with(*header, *facts, m.id, provider);
  p.header = std::move(*header);
  return p;
}

}  // namespace

Result<std::optional<Journal>> Journal::prepare(const fs::path& home, std::string_view current) {
  struct stat db_stat {};
  if (::stat((home / kDatabaseName).c_str(), &db_stat) != 0) return std::optional<Journal>();
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return general();

  ORTAVI_ASSIGN(sqlite::Database db, open_database(canonical_home, sqlite::kReadOnly, kBusyTimeout));
  auto threads = db.prepare(kThreadQuery);
  if (!threads) return fail(Reason::unsupported);

  Journal j;
  j.home = canonical_home;
  j.provider = current == kShortProvider ? std::string(kShortProvider) : std::string(default_provider());
  auto routes_exist = db.query_row(kRoutesExist);
  if (!routes_exist || !routes_exist->has_value()) return general();
  const bool have_routes = (*routes_exist)->integer(0).value_or(0) != 0;
  std::optional<Query> routes;
  if (have_routes) {
    ORTAVI_ASSIGN(routes, Query::prepare(db, kRouteQuery));
  }

  // The managed threads, in the query's order; `stopped` is the failure
  // that ended the query early.
  std::vector<Managed> rows;
  std::optional<AppError> stopped;
  for (;;) {
    auto more = threads->step();
    if (!more || !*more) {
      if (!more) stopped = general();
      break;
    }
    const sqlite::Row row = threads->row();
    auto id = row.text(0);
    auto rollout = row.text(1);
    auto model_provider = row.text(2);
    if (!id || !rollout || !model_provider) {
      stopped = general();
      break;
    }
    std::optional<std::string> route;
    if (routes) {
      auto r = route_of(*routes, *id);
      if (!r) {
        stopped = std::move(r).error();
        break;
      }
      route = std::move(*r);
    }
    const bool own_route = route && is_own(*route);
    const bool managed =
        is_generic(*model_provider) || *model_provider == current || (own_route && *route == *model_provider);
    if (!managed) continue;
    if (route && !own_route) {
      stopped = general();
      break;
    }
    rows.push_back(Managed{std::move(*id), std::move(*rollout), std::move(*model_provider), std::move(route)});
  }

  // Each session file checked, read and patched on the flush threads, for
  // the provider most likely final; a different final one patches again.
  bool any_short_route = false;
  for (const Managed& m : rows) any_short_route |= m.route == kShortProvider;
  const std::string guess = any_short_route ? std::string(kShortProvider) : j.provider;
  std::vector<Planned> planned(rows.size());
  Directories dirs;
  (void)ortavi_platform::parallel::for_each(rows.size(), flush_threads(), [&](std::size_t i) {
    planned[i] = plan_file(rows[i], canonical_home, current, guess, dirs);
    return true;
  });

  // Failures count in the query's order, as if each thread were planned in turn.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Planned& p = planned[i];
    if (p.error) return *p.error;
    if (p.skipped) continue;
    if (p.short_provider || rows[i].route == kShortProvider) j.provider = kShortProvider;
  }
  if (stopped) return std::move(*stopped);
  if (j.provider != guess) {
    (void)ortavi_platform::parallel::for_each(rows.size(), flush_threads(), [&](std::size_t i) {
      if (!planned[i].skipped) planned[i].target = patch_header(planned[i].header, rows[i].id, j.provider);
      return true;
    });
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    Planned& p = planned[i];
    if (p.skipped) continue;
    Managed& m = rows[i];
    if (!p.target) return std::move(p.target).error();
    ++j.managed_threads;
    if (!m.route) {
      j.bindings.push_back(m.id);
      j.binding_sources[m.id] = std::move(p.header_provider);
    } else if (*m.route != j.provider) {
      j.previous_bindings[m.id] = *m.route;
    }
    if (*p.target != p.header || m.model_provider != j.provider) {
      j.changes.push_back(Change{std::move(m.id), fs::path(std::move(m.rollout_path)), std::move(m.model_provider),
                                 std::move(p.header), std::move(*p.target)});
    }
  }
  return std::optional<Journal>(std::move(j));
}

// ---- backup -----------------------------------------------------------------------

namespace {

// Removes a backup directory and what it holds (its files only: a backup
// holds no directories).
Status remove_backup_dir(const fs::path& dir) {
  if (int e = FAULT_POINT("codex_sessions.backup_remove")) {
    errno = e;
    return general();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code gone;
    fs::remove(entry.path(), gone);
  }
  if (ec == std::errc::no_such_file_or_directory) return {};
  fs::remove(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return general();
  return {};
}

}  // namespace

Result<std::optional<Backup>> Journal::back_up() const {
  if (idle()) return std::optional<Backup>();
  // Owner-only from the first moment: the directories are never wider.
  const fs::path parent = home / kBackupDirName;
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return fail(Reason::backup_dir);
  const fs::path dir = parent / ortavi_platform::uuid::v4_string();
  if (int e = FAULT_POINT("codex_sessions.backup_dir")) {
    errno = e;
    return fail(Reason::backup_dir);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Reason::backup_dir);
  // From here a failure takes the directory away again.
  auto failed = [&](AppError e) -> AppError {
    (void)remove_backup_dir(dir);
    return e;
  };
  if (int e = FAULT_POINT("codex_sessions.backup_mode")) {
    errno = e;
    return failed(general());
  }
  if (::chmod(dir.c_str(), 0700) != 0) return failed(general());

  auto db = open_database(home, sqlite::kReadOnly, kBusyTimeout);
  if (!db) return failed(std::move(db).error());
  const fs::path copy = dir / "state.sqlite";
  if (int e = FAULT_POINT("codex_sessions.backup_copy")) {
    errno = e;
    return failed(fail(Reason::backup_copy));
  }
  if (!db->backup_to(copy.string())) return failed(fail(Reason::backup_copy));

  auto stored = to_compact(*this);
  if (!stored) return failed(general());
  Backup b{dir, dir / "metadata.json", std::string()};
  {
    const std::string text = json::write(*stored);
    b.sha256 = ortavi_platform::digest::sha256_hex(text);
    if (Status st = profile_store::atomic_write(b.journal_file, text); !st) {
      return failed(std::move(st).error());
    }
  }
  if (::chmod(copy.c_str(), 0600) != 0) return failed(general());
  return std::optional<Backup>(std::move(b));
}

Status Journal::backup() const {
  ORTAVI_TRY(back_up());
  return {};
}

Status discard_backup(const Backup& backup) {
  // Only a directory of the backups' own folder.
  if (backup.dir.parent_path().filename() != kBackupDirName || backup.dir.filename().empty()) {
    return general();
  }
  return remove_backup_dir(backup.dir);
}

void remove_backup_leftovers(const fs::path& home) {
  const std::string_view prefix = profile_store::kTempPrefix;
  std::error_code ec;
  fs::directory_iterator backups(home / kBackupDirName, ec);
  if (ec) return;
  std::vector<fs::path> found;
  for (const auto& b : backups) {
    if (!b.is_directory(ec) || b.is_symlink(ec)) continue;
    fs::directory_iterator inside(b.path(), ec);
    if (ec) continue;
    for (const auto& e : inside) {
      const std::string name = e.path().filename().string();
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) found.push_back(e.path());
    }
  }
  files::FileSystem& fsys = files::system();
  for (const auto& p : found) {
    files::FileStatus st;
    if (fsys.lstat(p, &st) == 0 && st.type == files::FileType::regular) (void)fsys.unlink(p);
  }
}

// ---- applying -----------------------------------------------------------------------

Status Journal::apply(bool reverse, std::chrono::milliseconds busy) const {
  if (idle()) return {};
  // Read-write but never created: a database that vanished is an error.
  ORTAVI_ASSIGN(sqlite::Database db, open_database(home, sqlite::kReadWrite | sqlite::kUri | sqlite::kNoMutex, busy));
  if (int e = FAULT_POINT("codex_sessions.begin")) {
    errno = e;
    return fail(Reason::busy);
  }
  auto tx = db.begin_immediate();
  if (!tx) return fail(Reason::busy);

  // Everything is checked before anything is written: the headers by the
  // flush threads while this one checks the rows.
  const std::size_t n = changes.size();
  std::vector<std::optional<AppError>> header_errors(n);
  std::size_t row_failed = n;
  bool row_unread = false;  // the row itself could not be had (before its header)
  ORTAVI_ASSIGN(Query thread_row, Query::prepare(db, kThreadRow));
  // Each file opened once, by its check, for its write too: as many as half
  // the descriptors the process may hold.
  std::vector<files::Fd> opened(n);
  std::atomic<long long> room{descriptor_room()};
  {
    ortavi_platform::parallel::Workers headers(n, flush_threads(), [&](std::size_t i) {
      Status st = check_header(changes[i], room.fetch_sub(1) > 0 ? &opened[i] : nullptr);
      if (!st) header_errors[i] = std::move(st).error();
      return true;  // every header is read, so the first failure in order is known
    });
    for (std::size_t i = 0; i < n && row_failed == n; ++i) {
      const Change& c = changes[i];
      auto row = thread_row.row({c.id});
      if (!row || !*row) {
        row_failed = i;
        row_unread = true;
        break;
      }
      auto rollout = (*row)->text(0);
      auto model_provider = (*row)->text(1);
      if (!rollout || !model_provider) {
        row_failed = i;
        row_unread = true;
      } else if (fs::path(*rollout) != c.path ||
                 (*model_provider != c.provider_before && *model_provider != provider)) {
        row_failed = i;
      }
    }
    (void)headers.join();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i == row_failed && row_unread) return general();
    if (header_errors[i]) return std::move(*header_errors[i]);
    if (i == row_failed) return general();
  }

  // The routes, their trigger and the bindings. They run while the flush
  // threads already rewrite headers: nothing of either is visible before
  // COMMIT to a reader of the database, and a failure restores every header.
  ORTAVI_ASSIGN(Query set_provider, Query::prepare(db, kSetProvider));
  auto routes_and_bindings = [&]() -> Status {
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
    // Forward, every row and route ends on one provider, where the trigger
    // would do nothing: it comes back after the rows, sparing each update.
    if (!db.exec(kDropTrigger) || (reverse && !db.exec(kCreateTrigger))) return general();

    ORTAVI_ASSIGN(Query routes, Query::prepare(db, kRouteQuery));
    ORTAVI_ASSIGN(Query rebind, Query::prepare(db,
                                               "UPDATE ortavi_session_routes SET "
                                               "provider_id=? WHERE thread_id=?"));
    for (const auto& [thread, earlier] : previous_bindings) {
      ORTAVI_ASSIGN(auto route, route_of(routes, thread));
      if (!route || (*route != earlier && *route != provider)) return general();
      ORTAVI_TRY(rebind.run({reverse ? earlier : provider, thread}));
    }
    // A change's row gets the provider in its own step below.
    std::unordered_set<std::string_view> changed;
    if (!reverse) {
      changed.reserve(n);
      for (const Change& c : changes) changed.insert(c.id);
    }
    ORTAVI_ASSIGN(Query bind, Query::prepare(db, reverse ? "DELETE FROM ortavi_session_routes WHERE thread_id=? "
                                                           "AND provider_id=?"
                                                         : "INSERT OR IGNORE INTO ortavi_session_routes(thread_id,"
                                                           "provider_id,source_provider) VALUES(?,?,?)"));
    for (const std::string& thread : bindings) {
      if (!reverse) {
        const auto source = binding_sources.find(thread);
        const std::string from = source == binding_sources.end() ? std::string() : source->second;
        ORTAVI_TRY(bind.run({thread, provider, from}));
      } else {
        ORTAVI_TRY(bind.run({thread, provider}));
      }
      // Nothing bound or unbound: a route was there already, and it must be ours.
      if (db.changes() == 0) {
        ORTAVI_ASSIGN(auto route, route_of(routes, thread));
        if (route && *route != provider) return general();
      }
      if (!reverse && changed.count(thread) == 0) ORTAVI_TRY(set_provider.run({provider, thread}));
    }
    return {};
  };

  // Headers, rewritten inside the transaction so Codex sees both or neither:
  // flushed from a bounded set of threads while this one updates the
  // routes and rows.
  std::vector<Outcome> outcomes(n);
  auto rewrite = [&]() -> Status {
    std::size_t row_failed = n;
    std::optional<AppError> row_error;
    Status before_rows;
    {
      ortavi_platform::parallel::Workers headers(n, flush_threads(), [&](std::size_t i) {
        const Change& c = changes[i];
        Status st = reverse ? bring_to(c.path, c.header_after, c.header_before, &outcomes[i], std::move(opened[i]))
                            : bring_to(c.path, c.header_before, c.header_after, &outcomes[i], std::move(opened[i]));
        const bool ok = st.ok();
        if (!ok) outcomes[i].error = std::move(st).error();
        return ok;
      });
      before_rows = routes_and_bindings();
      if (!before_rows) headers.stop();
      for (std::size_t i = 0; before_rows && i < n; ++i) {
        const Change& c = changes[i];
        Status st;
        if (int e = FAULT_POINT("codex_sessions.apply_change")) {
          errno = e;
          st = general();
        } else {
          st = set_provider.run({reverse ? c.provider_before : provider, c.id});
        }
        if (!st) {
          row_failed = i;
          row_error = std::move(st).error();
          headers.stop();
          break;
        }
      }
      (void)headers.join();
    }
    // The first failure in order: the routes and bindings come first, then
    // each change, its header before its row.
    if (!before_rows) return before_rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (outcomes[i].error) return std::move(*outcomes[i].error);
      if (i == row_failed) return std::move(*row_error);
    }
    if (!reverse && !db.exec(kCreateTrigger)) return general();
    if (reverse) {
      auto count = db.query_row("SELECT COUNT(*) FROM ortavi_session_routes");
      if (!count || !count->has_value()) return general();
      if ((*count)->integer(0).value_or(-1) == 0 && !db.exec(kDropRoutes)) return general();
    }
    return {};
  };
  // Puts rewritten headers back, newest first. A header that cannot be read
  // stops the restore: that error is the result.
  auto restore = [&]() -> Status {
    for (std::size_t i = n; i-- > 0;) {
      const Outcome& o = outcomes[i];
      if (!o.rewritten) continue;
      const Change& c = changes[i];
      auto now = read_header(c.path);
      if (!now) return std::move(now).error();
      const std::string& previous = o.previous ? *o.previous : (reverse ? c.header_after : c.header_before);
      (void)write_header(c.path, *now, previous);
    }
    return {};
  };
  if (Status st = rewrite(); !st) {
    Status restored = restore();
    tx->rollback();
    return restored ? std::move(st) : std::move(restored);
  }
  if (int e = FAULT_POINT("codex_sessions.commit"); e != 0 || !tx->commit()) {
    errno = e;
    tx->rollback();
    ORTAVI_TRY(restore());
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

// A change of the compact form: its headers are still to be read back.
struct Stub {
  std::size_t index = 0;  // in the journal's changes
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  std::string before;  // the differing range of each side
  std::string after;
  std::string sha256;  // of header_before, hex
};

std::string hex_of(std::string_view bytes) {
  return ortavi_platform::digest::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool from_hex(std::string_view hex, std::string* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

template <class J>
bool read_count(const J* v, std::uint64_t* out) {
  if (v == nullptr || !v->is_number_integer()) return false;
  if (!v->is_number_unsigned() && v->template get<std::int64_t>() < 0) return false;
  *out = v->template get<std::uint64_t>();
  return true;
}

template <class J>
bool read_stub(const J& c, Stub* stub) {
  std::string before;
  std::string after;
  if (!read_count(get(c, "header_bytes"), &stub->size) || !read_count(get(c, "differ_at"), &stub->at) ||
      !read_string(get(c, "header_sha256"), &stub->sha256) || !read_string(get(c, "before"), &before) ||
      !read_string(get(c, "after"), &after) || !from_hex(before, &stub->before) || !from_hex(after, &stub->after)) {
    return false;
  }
  return stub->before.size() == stub->after.size() && stub->at <= stub->size &&
         stub->before.size() <= stub->size - stub->at && stub->size <= kMaxHeaderBytes && stub->sha256.size() == 64;
}

// Both headers of a compact change, from the start of its session file,
// which holds one of them: the differing range tells which, the digest
// that the rest is the planned header's.
Status resolve(Change& c, const Stub& stub) {
  files::Fd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return general();
  std::string start(stub.size, '\0');
  if (!pread_all(fd.get(), start.data(), start.size(), 0)) return general();
  const std::string_view range = std::string_view(start).substr(stub.at, stub.before.size());
  const bool after = range == stub.after;
  if (!after && range != stub.before) return general();
  c.header_before = start;
  c.header_after = std::move(start);
  c.header_before.replace(stub.at, stub.before.size(), stub.before);
  c.header_after.replace(stub.at, stub.after.size(), stub.after);
  if (ortavi_platform::digest::sha256_hex(c.header_before) != stub.sha256) return general();
  return {};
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
  std::vector<Stub> stubs;
  for (const J& c : *changes) {
    if (!c.is_object()) return general();
    Change change;
    std::string path;
    if (!read_string(get(c, "id"), &change.id) || !read_string(get(c, "path"), &path) ||
        !read_string(get(c, "provider_before"), &change.provider_before)) {
      return general();
    }
    if (get(c, "header_bytes") != nullptr) {
      Stub stub;
      if (!read_stub(c, &stub)) return general();
      stub.index = j.changes.size();
      stubs.push_back(std::move(stub));
    } else if (!read_bytes(get(c, "header_before"), &change.header_before) ||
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
  // The compact form's headers, from the session files; the first failure
  // in journal order is the answer.
  std::vector<std::optional<AppError>> errors(stubs.size());
  (void)ortavi_platform::parallel::for_each(stubs.size(), flush_threads(), [&](std::size_t i) {
    Status st = resolve(j.changes[stubs[i].index], stubs[i]);
    if (!st) errors[i] = std::move(st).error();
    return true;
  });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  return j;
}

// The members of a record's object, kept in a vector. Its pairs' keys are
// const, so growing the vector copies every member, values and all: an
// object is given room for all its members before the first goes in.
json::Record::object_t::Container& members_of(json::Record& object) {
  return static_cast<json::Record::object_t::Container&>(object.get_ref<json::Record::object_t&>());
}
json::Record object_with_room(std::size_t members) {
  json::Record object = json::Record::object();
  members_of(object).reserve(members);
  return object;
}

// home, changes, managed_threads, bindings, provider and the two maps.
constexpr std::size_t kJournalMembers = 7;

// The members after `changes`, alike in both stored forms.
Status store_bindings(const Journal& j, json::Record& out) {
  out["managed_threads"] = j.managed_threads;
  json::Record bindings = json::Record::array();
  bindings.get_ref<json::Record::array_t&>().reserve(j.bindings.size());
  for (const std::string& b : j.bindings) {
    ORTAVI_ASSIGN(std::string t, stored_text(b));
    bindings.push_back(std::move(t));
  }
  out["bindings"] = std::move(bindings);
  ORTAVI_ASSIGN(out["provider"], stored_text(j.provider));
  for (const char* name : {"previous_bindings", "binding_sources"}) {
    const auto& map = std::string_view(name) == "previous_bindings" ? j.previous_bindings : j.binding_sources;
    // The map's keys are unique and sorted already: appended as they come,
    // not looked up one by one (the object searches linearly).
    json::Record obj = object_with_room(map.size());
    auto& members = members_of(obj);
    for (const auto& [k, v] : map) {
      ORTAVI_ASSIGN(std::string key, stored_text(k));
      ORTAVI_ASSIGN(std::string value, stored_text(v));
      members.emplace_back(std::move(key), json::Record(std::move(value)));
    }
    out[name] = std::move(obj);
  }
  return {};
}

}  // namespace

Result<json::Record> to_json(const Journal& j) {
  json::Record out = object_with_room(kJournalMembers);
  ORTAVI_ASSIGN(out["home"], stored_text(j.home.native()));
  json::Record changes = json::Record::array();
  changes.get_ref<json::Record::array_t&>().reserve(j.changes.size());
  for (const Change& c : j.changes) {
    json::Record change = object_with_room(5);
    ORTAVI_ASSIGN(change["id"], stored_text(c.id));
    ORTAVI_ASSIGN(change["path"], stored_text(c.path.native()));
    ORTAVI_ASSIGN(change["provider_before"], stored_text(c.provider_before));
    change["header_before"] = header_json(c.header_before);
    change["header_after"] = header_json(c.header_after);
    changes.push_back(std::move(change));
  }
  out["changes"] = std::move(changes);
  ORTAVI_TRY(store_bindings(j, out));
  return out;
}

Result<json::Record> to_compact(const Journal& j) {
  // The digests are the work here: taken from the flush threads.
  const std::size_t n = j.changes.size();
  std::vector<std::string> digests(n);
  const bool equal_sizes = ortavi_platform::parallel::for_each(n, flush_threads(), [&](std::size_t i) {
    const Change& c = j.changes[i];
    if (c.header_before.size() != c.header_after.size()) return false;
    digests[i] = ortavi_platform::digest::sha256_hex(c.header_before);
    return true;
  });
  if (!equal_sizes) return general();

  json::Record out = object_with_room(kJournalMembers);
  ORTAVI_ASSIGN(out["home"], stored_text(j.home.native()));
  json::Record changes = json::Record::array();
  changes.get_ref<json::Record::array_t&>().reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Change& c = j.changes[i];
    const std::string_view a = c.header_before;
    const std::string_view b = c.header_after;
    std::size_t first = 0;
    while (first < a.size() && a[first] == b[first]) ++first;
    std::size_t end = a.size();
    while (end > first && a[end - 1] == b[end - 1]) --end;
    json::Record change = object_with_room(8);
    ORTAVI_ASSIGN(change["id"], stored_text(c.id));
    ORTAVI_ASSIGN(change["path"], stored_text(c.path.native()));
    ORTAVI_ASSIGN(change["provider_before"], stored_text(c.provider_before));
    change["header_bytes"] = static_cast<std::uint64_t>(a.size());
    change["header_sha256"] = std::move(digests[i]);
    change["differ_at"] = static_cast<std::uint64_t>(first);
    change["before"] = hex_of(a.substr(first, end - first));
    change["after"] = hex_of(b.substr(first, end - first));
    changes.push_back(std::move(change));
  }
  out["changes"] = std::move(changes);
  ORTAVI_TRY(store_bindings(j, out));
  return out;
}

Result<Journal> from_json(const json::Value& stored) { return read_journal(stored); }
Result<Journal> from_json(const json::Record& stored) { return read_journal(stored); }

namespace {

constexpr const char* kJournalFile = "journal_file";
constexpr const char* kJournalDigest = "journal_sha256";

// The backup an entry names, when it names one.
Result<std::optional<Backup>> named_backup(const json::Record& entry) {
  if (!entry.is_object()) return std::optional<Backup>();
  const json::Record* file = get(entry, kJournalFile);
  if (file == nullptr) return std::optional<Backup>();
  Backup b;
  std::string path;
  if (!read_string(file, &path) || !read_string(get(entry, kJournalDigest), &b.sha256)) {
    return general();
  }
  b.journal_file = path;
  b.dir = b.journal_file.parent_path();
  return std::optional<Backup>(std::move(b));
}

}  // namespace

Result<json::Record> stored_entry(const Journal& journal, const std::optional<Backup>& backup) {
  if (!backup) return to_json(journal);
  json::Record entry = json::Record::object();
  ORTAVI_ASSIGN(entry[kJournalFile], stored_text(backup->journal_file.native()));
  entry[kJournalDigest] = backup->sha256;
  return entry;
}

Result<Journal> load(const json::Record& entry) {
  ORTAVI_ASSIGN(std::optional<Backup> backup, named_backup(entry));
  if (!backup) return from_json(entry);
  auto bytes = files::read_bounded(files::system(), backup->journal_file, kMaxJournalFileBytes);
  if (!bytes.ok()) return general();
  if (ortavi_platform::digest::sha256_hex(bytes->view()) != backup->sha256) return general();
  auto parsed = json::parse_strict(bytes->view());
  if (!parsed) return general();
  return from_json(*parsed);
}

Status discard_backup(const json::Record& entry) {
  ORTAVI_ASSIGN(std::optional<Backup> backup, named_backup(entry));
  if (!backup) return {};
  return discard_backup(*backup);
}

}  // namespace ortavi_infrastructure::codex_sessions
