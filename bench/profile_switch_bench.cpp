// One site switch and switch back per agent on fixture homes, beside two
// yardsticks timed in the same run:
// - the floor: the fewest flushes in sequence a switch needs for its crash
//   guarantees (the write-ahead record flushed, renamed, its directory
//   flushed; the agent files' temporary files and the committed record's
//   flushed side by side; the files renamed and each of their directories
//   flushed side by side; the committed record renamed and its directory
//   flushed: five in sequence), with plain system calls and the same sizes;
//   the counter "ratio" is switch time over floor time;
// - its own durable steps: the same writes as plain atomic_write calls one
//   after another ("x_steps").
// A Codex site switch that moves 2,000 sessions, beside the same number of
// plain atomic_write calls.
//
// Also the Codex switch of a home of 100,000 threads (1 KiB and 8 KiB
// headers): its time, the record's bytes and the peak memory it took.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "ortavi_application/profile_service.hpp"
#include "ortavi_infrastructure/profile_store.hpp"
#include "ortavi_platform/keychain.hpp"
#include "ortavi_platform/sqlite.hpp"
#include "ortavi_platform_testing/fake_keychain.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace profiles = ortavi_application::profiles;
namespace store = ortavi_infrastructure::profile_store;
using profiles::AgentId;
using profiles::ProfileKind;

// One file written whole: its directory and size.
struct Write {
  fs::path dir;
  std::size_t size = 0;
};

// Records every temporary file written (directory and size), from any thread.
class CountingFs : public ortavi_platform::files::ForwardingFileSystem {
 public:
  int create_temp(const fs::path& dir, std::string_view prefix, mode_t mode, ortavi_platform::files::Fd* out,
                  fs::path* path) override {
    const int e = base_.create_temp(dir, prefix, mode, out, path);
    if (e == 0) {
      std::lock_guard<std::mutex> hold(mu_);
      dirs_[out->get()] = dir;
    }
    return e;
  }
  int write_all(int fd, std::string_view bytes) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      auto it = dirs_.find(fd);
      sizes.push_back(bytes.size());
      if (it != dirs_.end()) writes.push_back({it->second, bytes.size()});
    }
    return base_.write_all(fd, bytes);
  }
  bool concurrent() const override { return true; }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    sizes.clear();
    writes.clear();
  }
  std::vector<std::size_t> sizes;
  std::vector<Write> writes;

 private:
  std::mutex mu_;
  std::map<int, fs::path> dirs_;
};

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "ortavi-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Bench {
  Dir dir;
  ortavi_platform_testing::FakeKeychain keychain;
  CountingFs counting;
  std::unique_ptr<profiles::ProfileService> svc;
  fs::path home() const { return dir.path() / "home"; }

  Bench() {
    fs::create_directories(home());
    profiles::ProfileServiceOptions o{
        .context = ortavi_infrastructure::DiscoveryContext(home(), {}, {}),
        .directory = dir.path() / "profiles",
        .keychain = &keychain,
        .master_key = nullptr,
        .monotonic = nullptr,
        .fs = &counting,
        .installation =
            [](AgentId) {
              return ortavi_domain::Executable{ortavi_domain::ExecutableStatus::found, "/bin/true", "1.0.0"};
            },
        .codex_models = json::parse_strict(R"({"models":[{"slug":"gpt-6-astra"}]})").value(),
        .opencode_version = std::string("1.4.2")};
    svc = std::make_unique<profiles::ProfileService>(std::move(o));
  }
  bool save(AgentId agent) {
    auto p = svc->get(agent);
    return p.ok() && svc->save_advanced(agent, p->revision, std::string("sk-relay-0123456789abcdef"), p->model, false,
                                        std::nullopt)
                         .ok();
  }
  bool to(AgentId agent, ProfileKind kind) {
    auto p = svc->get(agent);
    return p.ok() && svc->switch_to(agent, p->revision, kind).ok();
  }
};

void fixture_home(const fs::path& home, AgentId agent) {
  switch (agent) {
    case AgentId::codex:
      put(home / ".codex/config.toml", "# mine\nmodel = \"o3\"\n\n[projects.\"/w\"]\ntrust_level = \"trusted\"\n");
      break;
    case AgentId::claude_code:
      put(home / ".claude/settings.json", "{\r\n  \"theme\": \"dark\"\r\n}\r\n");
      break;
    case AgentId::opencode:
      put(home / ".config/opencode/opencode.jsonc", "// mine\n{\n  \"theme\": \"x\",\n}\n");
      break;
    case AgentId::deepseek_harness:
      put(home / ".dsh/cordis.patch.yml", "# harness\n- id: other\n  config:\n    a: 1\n");
      break;
    case AgentId::workbuddy:
      break;
    case AgentId::claude_desktop:
      put(home / "Library/Application Support/Claude/claude_desktop_config.json", "{\n  \"mcpServers\": {}\n}\n");
      break;
  }
}

// The time of one plain atomic_write per size, each a fresh file's replace.
double floor_seconds(const fs::path& dir, const std::vector<std::size_t>& sizes) {
  const auto t0 = std::chrono::steady_clock::now();
  int i = 0;
  for (std::size_t n : sizes) {
    if (!store::atomic_write(dir / ("floor-" + std::to_string(i++ % 8)), std::string(n, 'x')).ok()) std::abort();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_flushed(const fs::path& p, std::size_t n) {
  const std::string bytes(n, 'x');
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}
void flush_dir(const fs::path& d) {
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}
// Runs each of `jobs` on a thread of its own, all at once.
void side_by_side(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> t;
  for (const auto& j : jobs) t.emplace_back(j);
  for (auto& x : t) x.join();
}

// The floor of one switch over `files` (the agent files it rewrites) with
// records of `wal` and `commit` bytes, in scratch directories under `root`
// (one per agent directory, one for the records): five flushes in sequence.
double chain_seconds(const fs::path& root, const std::vector<Write>& files, std::size_t wal, std::size_t commit) {
  const fs::path records = root / "floor-records";
  std::vector<fs::path> dirs;
  std::vector<fs::path> targets;
  for (const auto& w : files) {
    auto it = std::find(dirs.begin(), dirs.end(), w.dir);
    const std::size_t d = static_cast<std::size_t>(it - dirs.begin());
    if (it == dirs.end()) dirs.push_back(w.dir);
    targets.push_back(root / ("floor-dir-" + std::to_string(d)) / ("file-" + std::to_string(targets.size())));
  }
  fs::create_directories(records);
  for (const auto& t : targets) fs::create_directories(t.parent_path());
  const auto t0 = std::chrono::steady_clock::now();
  write_flushed(records / ".wal", wal);
  fs::rename(records / ".wal", records / "record");
  flush_dir(records);
  std::vector<std::function<void()>> staged;
  for (std::size_t i = 0; i < files.size(); ++i) {
    staged.push_back([&, i] { write_flushed(targets[i].string() + ".tmp", files[i].size); });
  }
  staged.push_back([&] { write_flushed(records / ".commit", commit); });
  side_by_side(staged);
  std::vector<std::function<void()>> placed;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    placed.push_back([&, d] {
      for (const auto& t : targets) {
        if (t.parent_path() == root / ("floor-dir-" + std::to_string(d))) fs::rename(t.string() + ".tmp", t);
      }
      flush_dir(root / ("floor-dir-" + std::to_string(d)));
    });
  }
  side_by_side(placed);
  fs::rename(records / ".commit", records / "record");
  flush_dir(records);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor of a switch from the agent files it wrote (the profile store
// writes its records past the counting file system: both records are taken
// at the size of the record file, as the committed one is; the write-ahead
// one is larger by the files' texts, a few KiB).
double floor_of(const fs::path& root, const fs::path& record, const std::vector<Write>& writes) {
  std::vector<Write> files;
  for (const auto& w : writes) {
    if (w.dir.filename() != "codex-models") files.push_back(w);
  }
  const std::size_t size = fs::file_size(record);
  return chain_seconds(root, files, size, size);
}

void BM_SiteAndBack(benchmark::State& state) {
  const AgentId agent = static_cast<AgentId>(state.range(0));
  Bench b;
  fixture_home(b.home(), agent);
  if (!b.save(agent) || !b.to(agent, ProfileKind::site) || !b.to(agent, ProfileKind::original)) {
    state.SkipWithError("switch failed");
    return;
  }
  double total = 0;
  double floor = 0;
  double steps = 0;
  const fs::path record = b.dir.path() / "profiles" / (profiles::id_name(agent) + ".json");
  for (auto _ : state) {
    b.counting.clear();
    const auto t0 = std::chrono::steady_clock::now();
    if (!b.to(agent, ProfileKind::site)) {
      state.SkipWithError("switch failed");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<Write> there = b.counting.writes;
    b.counting.clear();
    const auto t2 = std::chrono::steady_clock::now();
    if (!b.to(agent, ProfileKind::original)) {
      state.SkipWithError("switch failed");
      break;
    }
    const auto t3 = std::chrono::steady_clock::now();
    const std::vector<Write> back = b.counting.writes;
    const double took = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
    state.SetIterationTime(took);
    total += took;
    floor += floor_of(b.dir.path(), record, there) + floor_of(b.dir.path(), record, back);
    // Its own durable steps as before: the agent files and four records.
    std::vector<std::size_t> sizes;
    for (const auto& w : there) sizes.push_back(w.size);
    for (const auto& w : back) sizes.push_back(w.size);
    for (int i = 0; i < 4; ++i) sizes.push_back(fs::file_size(record));
    steps += floor_seconds(b.dir.path(), sizes);
    state.counters["writes"] = static_cast<double>(sizes.size());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["switch_ms"] = total * 1000.0 / runs / 2;
  state.counters["floor_ms"] = floor * 1000.0 / runs;
  state.counters["ratio"] = floor > 0 ? total / floor : 0;
  state.counters["x_steps"] = steps > 0 ? total / steps : 0;
  state.SetLabel(std::string(ortavi_domain::to_string(agent)));
}
BENCHMARK(BM_SiteAndBack)->DenseRange(0, 5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string header(const std::string& id, std::size_t size) {
  const std::string head = R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                           R"(","cwd":"/Users/me/work/app","source":"cli","instructions":")";
  const std::string tail = R"(","model_provider":"openai","git":{"branch":"main"}}})"
                           "\n";
  return head + std::string(size - head.size() - tail.size(), 'i') + tail;
}

void codex_sessions(const fs::path& codex, int threads, std::size_t header_size) {
  namespace sqlite = ortavi_platform::sqlite;
  fs::create_directories(codex / "sessions");
  auto db = sqlite::Database::open((codex / "state_5.sqlite").string(), sqlite::kReadWrite | sqlite::kCreate);
  if (!db || !db->exec("PRAGMA journal_mode=WAL;"
                       "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                       " source TEXT NOT NULL, model_provider TEXT NOT NULL);BEGIN;")) {
    std::abort();
  }
  for (int i = 0; i < threads; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
    const fs::path file = codex / "sessions" / ("rollout-" + std::string(id) + ".jsonl");
    std::ofstream(file, std::ios::binary) << header(id, header_size) << "{}\n";
    if (!db->run("INSERT INTO threads VALUES(?,?,'cli','openai')", {std::string(id), file.string()})) std::abort();
  }
  if (!db->exec("COMMIT;")) std::abort();
}

// A site switch that moves every session (a fresh home per iteration).
void BM_CodexSwitchSessions(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  double total = 0;
  double floor = 0;
  std::size_t record = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    fixture_home(b->home(), AgentId::codex);
    codex_sessions(b->home() / ".codex", threads, 1024);
    if (!b->save(AgentId::codex)) std::abort();
    b->counting.clear();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!b->to(AgentId::codex, ProfileKind::site)) {
      state.SkipWithError("switch failed");
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    total += took;
    // Floor: one flushed write per session header, per agent file and per
    // record store (write-ahead and committed).
    std::vector<std::size_t> sizes = b->counting.sizes;
    record = fs::file_size(b->dir.path() / "profiles" / "codex.json");
    sizes.push_back(record);
    sizes.push_back(record);
    // The journal file, written once into the session backup.
    for (const auto& e : fs::recursive_directory_iterator(b->home() / ".codex" / "ortavi-session-backups")) {
      if (e.path().filename() == "metadata.json") sizes.push_back(fs::file_size(e.path()));
    }
    for (int i = 0; i < threads; ++i) sizes.push_back(1024);
    floor += floor_seconds(b->dir.path(), sizes);
    b.reset();
    state.ResumeTiming();
  }
  state.counters["floor_ms"] = floor * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = floor > 0 ? total / floor : 0;
  state.counters["record_MiB"] = static_cast<double>(record) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CodexSwitchSessions)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write-ahead record's size for a journal of `threads` 8 KiB headers
// held inline, as earlier records held it.
std::size_t inline_wal_bytes(int threads) {
  ortavi_infrastructure::codex_sessions::Journal j;
  j.home = "/Users/me/.codex";
  for (int i = 0; i < threads; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
    std::string before = header(id, 8192);
    std::string after = before;
    after.replace(after.find("\"openai\""), 8, "\"corva\" ");
    j.changes.push_back(
        {id, "/Users/me/.codex/sessions/2026/01/05/rollout-" + std::string(id) + ".jsonl", "openai", before, after});
  }
  j.managed_threads = static_cast<std::uint64_t>(threads);
  j.bindings.reserve(static_cast<std::size_t>(threads));
  for (const auto& c : j.changes) j.bindings.push_back(c.id);
  store::Stored record;
  record.pending.emplace();
  record.pending->sessions = *ortavi_infrastructure::codex_sessions::to_json(j);
  std::string out;
  if (!store::serialize(record, {std::nullopt, std::nullopt}, &out)) std::abort();
  return out.size() + 1;
}

// Where the 64 MiB record limit stood while records held the journal inline.
void BM_MaxThreadsUnderRecordLimitInline(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // The size grows by the same bytes per thread: estimate, then step to
    // the exact boundary.
    const std::size_t base = inline_wal_bytes(100);
    const std::size_t per = (inline_wal_bytes(200) - base) / 100;
    n = 100 + static_cast<int>((store::kOwnFileLimit - base) / per);
    while (inline_wal_bytes(n) > store::kOwnFileLimit) --n;
    while (inline_wal_bytes(n + 1) <= store::kOwnFileLimit) ++n;
  }
  state.counters["max_threads"] = n;
  state.counters["MiB_at_max"] = static_cast<double>(inline_wal_bytes(n)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MaxThreadsUnderRecordLimitInline)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's peak resident memory since the last reset, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The site switch of a home of 100,000 threads and the switch back: time,
// the record's bytes while pending and after, the journal file, and the
// memory the switch took above what the process held before it.
void BM_CodexSwitch100k(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::size_t header_size = static_cast<std::size_t>(state.range(1));
  double on = 0;
  double off = 0;
  std::size_t record = 0;
  std::size_t journal = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    fixture_home(b->home(), AgentId::codex);
    codex_sessions(b->home() / ".codex", threads, header_size);
    if (!b->save(AgentId::codex)) std::abort();
    ::sync();
    const long before = resident_kib();
    reset_peak();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (!b->to(AgentId::codex, ProfileKind::site)) {
      state.SkipWithError("switch failed");
      break;
    }
    on += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, peak_kib() - before);
    record = fs::file_size(b->dir.path() / "profiles" / "codex.json");
    for (const auto& e : fs::recursive_directory_iterator(b->home() / ".codex" / "ortavi-session-backups")) {
      if (e.path().filename() == "metadata.json") journal = fs::file_size(e.path());
    }
    t0 = std::chrono::steady_clock::now();
    if (!b->to(AgentId::codex, ProfileKind::original)) {
      state.SkipWithError("switch back failed");
      break;
    }
    off += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["site_ms"] = on * 1000.0 / runs;
  state.counters["back_ms"] = off * 1000.0 / runs;
  state.counters["record_B"] = static_cast<double>(record);
  state.counters["journal_MiB"] = static_cast<double>(journal) / (1024.0 * 1024.0);
  state.counters["journal_B_per_thread"] = static_cast<double>(journal) / threads;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_CodexSwitch100k)
    ->Args({100000, 1024})
    ->Args({100000, 8192})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
