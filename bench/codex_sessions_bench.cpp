// The Codex session journal on large homes: prepare, backup (the journal
// file written and flushed), apply, reading the journal back as recovery
// does, and reverse, for 1,000, 10,000 and 100,000 threads, next to the
// floor the disk sets (the same number of one-byte rewrites, each flushed,
// from as many threads as the journal uses), timed in the same run; with
// the bytes per thread of the write-ahead record and of the journal file.
//
// x_floor is the journal's moves (prepare, apply, reverse) over the floor,
// x_floor_all the same with the backup and the read-back included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ortavi_infrastructure/codex_sessions.hpp"
#include "ortavi_platform/json.hpp"
#include "ortavi_platform/parallel.hpp"
#include "ortavi_platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = ortavi_platform::json;
namespace sqlite = ortavi_platform::sqlite;
using ortavi_infrastructure::codex_sessions::Change;
using ortavi_infrastructure::codex_sessions::Journal;

std::string thread_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0199a1b2-c3d4-7e5f-8a9b-%012d", i);
  return buf;
}

// A session header of exactly `size` bytes as Codex writes it, padded in its
// instructions.
std::string header(const std::string& id, std::size_t size) {
  const std::string head =
      R"({"timestamp":"2026-01-05T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
      R"(","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/Users/me/work/app","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":")";
  const std::string tail = R"(","source":"cli","model_provider":"openai","git":{"branch":"main"}}})"
                           "\n";
  return head + std::string(size - head.size() - tail.size(), 'i') + tail;
}

// A Codex home in a fresh temporary directory, removed at exit.
class Home {
 public:
  Home(int threads, std::size_t header_size) {
    std::string tmpl = (fs::temp_directory_path() / "ortavi-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    const fs::path sessions = root_ / "sessions";
    fs::create_directories(sessions);
    auto db = sqlite::Database::open((root_ / "state_5.sqlite").string(), sqlite::kReadWrite | sqlite::kCreate);
    if (!db || !db->exec("PRAGMA journal_mode=WAL;"
                         "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL,"
                         " source TEXT NOT NULL, model_provider TEXT NOT NULL);"
                         "BEGIN;")) {
      std::abort();
    }
    for (int i = 0; i < threads; ++i) {
      const std::string id = thread_id(i);
      const fs::path file = sessions / ("rollout-" + id + ".jsonl");
      std::ofstream(file, std::ios::binary) << header(id, header_size)
                                            << R"({"type":"response_item","payload":{}})"
                                               "\n";
      if (!db->run("INSERT INTO threads VALUES(?,?,'cli','openai')", {id, file.string()})) std::abort();
    }
    if (!db->exec("COMMIT;")) std::abort();
    // Nothing of the set-up is left for the measured flushes to write.
    ::sync();
  }
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_ / "sessions")) out.push_back(e.path());
    return out;
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// The pretty profile record around a write-ahead entry, as the profile
// store writes it.
std::size_t record_bytes(const json::Record& sessions) {
  json::Record record = {{"generation", 3}, {"pending", {{"sessions", sessions}}}};
  return json::write(record, true).size() + 1;
}

// The same journal with its headers as arrays of byte values.
json::Record as_byte_arrays(json::Record sessions) {
  for (auto& change : sessions["changes"]) {
    for (const char* name : {"header_before", "header_after"}) {
      json::Record bytes = json::Record::array();
      for (unsigned char b : change[name].get<std::string>()) bytes.push_back(b);
      change[name] = std::move(bytes);
    }
  }
  return sessions;
}

// User and system CPU seconds of the whole process so far.
std::pair<double, double> cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

// The floor per number of threads, for the ratio printed beside the
// journal's own time and the CPU the journal spends beyond the flushes'.
struct Floor {
  double seconds = 0;
  double sys_seconds = 0;
};
std::map<int, Floor>& floors() {
  static std::map<int, Floor> f;
  return f;
}

// The floor: every session file's first byte rewritten and flushed twice
// (forward and back), from the journal's number of threads.
void BM_FlushFloor(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Home home(threads, 1024);
  const std::vector<fs::path> files = home.sessions();
  double seconds = 0;
  const auto cpu_before = cpu_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const char byte : {'{', '{'}) {
      const bool ok = ortavi_platform::parallel::for_each(
          files.size(), ortavi_infrastructure::codex_sessions::kFlushThreads, [&](std::size_t i) {
            const int fd = ::open(files[i].c_str(), O_RDWR | O_CLOEXEC);
            const bool done = fd >= 0 && ::pwrite(fd, &byte, 1, 0) == 1 && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            return done;
          });
      if (!ok) state.SkipWithError("flush failed");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto cpu = cpu_seconds();
  floors()[threads] = Floor{seconds, cpu.second - cpu_before.second};
  state.counters["user_s"] = cpu.first - cpu_before.first;
  state.counters["sys_s"] = cpu.second - cpu_before.second;
  state.counters["flushes"] = 2.0 * threads;
}
BENCHMARK(BM_FlushFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_PrepareApplyReverse(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::size_t header_size = static_cast<std::size_t>(state.range(1));
  Home home(threads, header_size);
  namespace sessions = ortavi_infrastructure::codex_sessions;
  double seconds = 0;
  double step[5] = {0, 0, 0, 0, 0};  // prepare, backup, apply, read back, reverse
  std::size_t entry_bytes = 0;
  std::size_t file_bytes = 0;
  const auto cpu_before = cpu_seconds();
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  for (auto _ : state) {
    auto t = clock::now();
    auto j = Journal::prepare(home.path(), "openai");
    step[0] += since(t);
    if (!j || !j->has_value() || (*j)->changes.size() != static_cast<std::size_t>(threads)) {
      state.SkipWithError("prepare failed");
      break;
    }
    t = clock::now();
    auto backup = (*j)->back_up();
    step[1] += since(t);
    if (!backup || !backup->has_value()) {
      state.SkipWithError("backup failed");
      break;
    }
    const json::Record entry = *sessions::stored_entry(**j, *backup);
    t = clock::now();
    if (!(*j)->apply(false)) {
      state.SkipWithError("apply failed");
      break;
    }
    step[2] += since(t);
    t = clock::now();
    auto loaded = sessions::load(entry);
    step[3] += since(t);
    if (!loaded || *loaded != **j) {
      state.SkipWithError("read back failed");
      break;
    }
    t = clock::now();
    if (!loaded->apply(true)) {
      state.SkipWithError("reverse failed");
      break;
    }
    step[4] += since(t);
    entry_bytes = record_bytes(entry);
    file_bytes = fs::file_size((*backup)->journal_file);
    (void)sessions::discard_backup(**backup);
  }
  const auto cpu_after = cpu_seconds();
  const double runs = static_cast<double>(state.iterations());
  const double moves = (step[0] + step[2] + step[4]) / runs;
  const double all = (step[0] + step[1] + step[2] + step[3] + step[4]) / runs;
  seconds = all;
  state.counters["prepare_ms"] = step[0] * 1000.0 / runs;
  state.counters["backup_ms"] = step[1] * 1000.0 / runs;
  state.counters["apply_ms"] = step[2] * 1000.0 / runs;
  state.counters["readback_ms"] = step[3] * 1000.0 / runs;
  state.counters["reverse_ms"] = step[4] * 1000.0 / runs;
  state.counters["us_per_thread"] = seconds * 1e6 / threads;
  const double user = (cpu_after.first - cpu_before.first) / runs;
  const double sys = (cpu_after.second - cpu_before.second) / runs;
  state.counters["user_s"] = user;
  state.counters["sys_s"] = sys;
  state.counters["record_B_per_thread"] = static_cast<double>(entry_bytes) / threads;
  state.counters["journal_B_per_thread"] = static_cast<double>(file_bytes) / threads;
  const auto floor = floors().find(threads);
  if (floor != floors().end() && floor->second.seconds > 0) {
    state.counters["floor_ms"] = floor->second.seconds * 1000.0;
    state.counters["x_floor"] = moves / floor->second.seconds;
    state.counters["x_floor_all"] = all / floor->second.seconds;
    // Both flush every header twice: what the journal spends beyond that.
    state.counters["floor_sys_s"] = floor->second.sys_seconds;
    state.counters["own_cpu_s"] = user + sys - floor->second.sys_seconds;
  }
}
BENCHMARK(BM_PrepareApplyReverse)
    ->Args({1000, 1024})
    ->Args({10000, 1024})
    ->Args({100000, 1024})
    ->Args({10000, 8192})
    ->Args({100000, 8192})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Planning alone (reads only, no flush).
void BM_Prepare(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)), 1024);
  for (auto _ : state) {
    auto j = Journal::prepare(home.path(), "openai");
    if (!j || !j->has_value()) {
      state.SkipWithError("prepare failed");
      break;
    }
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_Prepare)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The record size of 500 threads with 8 KiB headers, in both header forms.
void BM_RecordSize500x8KiB(benchmark::State& state) {
  Journal j;
  j.home = "/Users/me/.codex";
  for (int i = 0; i < 500; ++i) {
    const std::string id = thread_id(i);
    const std::string before = header(id, 8192);
    std::string after = before;
    after.replace(after.find("\"openai\""), 8, "\"corva\" ");
    j.changes.push_back(
        Change{id, "/Users/me/.codex/sessions/2026/01/05/rollout-" + id + ".jsonl", "openai", before, after});
    j.bindings.push_back(id);
    j.binding_sources[id] = "openai";
  }
  j.managed_threads = 500;
  const json::Record compact = *to_json(j);
  std::size_t strings = 0;
  std::size_t arrays = 0;
  for (auto _ : state) {
    strings = record_bytes(compact);
    arrays = record_bytes(as_byte_arrays(compact));
  }
  state.counters["string_form_MiB"] = static_cast<double>(strings) / (1024.0 * 1024.0);
  state.counters["array_form_MiB"] = static_cast<double>(arrays) / (1024.0 * 1024.0);
  // What a switch stores now: the journal file (compact) and the entry naming it.
  const std::string file = json::write(*ortavi_infrastructure::codex_sessions::to_compact(j));
  ortavi_infrastructure::codex_sessions::Backup named{"/Users/me/.codex/ortavi-session-backups/x",
                                                      "/Users/me/.codex/ortavi-session-backups/x/metadata.json",
                                                      std::string(64, '0')};
  state.counters["journal_file_MiB"] = static_cast<double>(file.size()) / (1024.0 * 1024.0);
  state.counters["record_entry_B"] =
      static_cast<double>(record_bytes(*ortavi_infrastructure::codex_sessions::stored_entry(j, named)));
}
BENCHMARK(BM_RecordSize500x8KiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
