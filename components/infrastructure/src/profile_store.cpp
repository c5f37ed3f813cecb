#include "ortavi_infrastructure/profile_store.hpp"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

#include "ortavi_domain/errors.hpp"
#include "ortavi_platform/fault.hpp"
#include "ortavi_platform/parallel.hpp"
#include "profile_store_errors.hpp"
#include "profile_store_keys.hpp"

namespace ortavi_infrastructure::profile_store {

namespace files = ortavi_platform::files;
namespace keychain = ortavi_platform::keychain;
using ortavi_domain::Code;

ProfileStore::ProfileStore(std::filesystem::path dir)
    : ProfileStore(std::move(dir), keychain::system_keychain(), files::system()) {}

ProfileStore::ProfileStore(std::filesystem::path dir, keychain::Keychain& keychain)
    : ProfileStore(std::move(dir), keychain, files::system()) {}

ProfileStore::ProfileStore(std::filesystem::path dir, keychain::Keychain& keychain, files::FileSystem& fs)
    : dir_(std::move(dir)), keychain_(&keychain), fs_(&fs) {}

std::filesystem::path ProfileStore::path(std::string_view name) const { return dir_ / (std::string(name) + ".json"); }

std::filesystem::path ProfileStore::legacy_path(std::string_view name) const {
  return dir_ / (std::string(name) + ".enc");
}

// Existence following links: a missing file or a dangling link is absent.
Result<bool> ProfileStore::exists(const std::filesystem::path& p, const char* message) const {
  files::FileStatus st;
  int e = fs_->stat(p, &st);
  if (e == 0) return true;
  if (e == ENOENT) return false;
  return failure("PROFILE_STORE", message).with_detail(ortavi_platform::errno_detail("stat", e));
}

Result<bool> ProfileStore::needs_migration(std::string_view name) const {
  ORTAVI_ASSIGN(bool record, exists(path(name), "无法读取配置目录。"));
  if (record) return false;
  return exists(legacy_path(name), "无法读取旧版备份目录。");
}

namespace {

bool same_file(const files::FileStatus& a, const files::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.has_mtime && b.has_mtime &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

}  // namespace

const ProfileStore::Known* ProfileStore::known(std::string_view name, const std::filesystem::path& file) {
  const auto it = known_.find(name);
  if (it == known_.end()) return nullptr;
  files::FileStatus st;
  if (fs_->stat(file, &st) != 0 || st.type != files::FileType::regular || !same_file(st, it->second.status)) {
    known_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void ProfileStore::remember(std::string_view name, const std::filesystem::path& file, std::vector<std::string> refs,
                            std::optional<Paths> original, std::shared_ptr<const Parsed> parsed) {
  files::FileStatus st;
  if (fs_->stat(file, &st) != 0 || st.type != files::FileType::regular || !st.has_mtime) {
    known_.erase(std::string(name));
    return;
  }
  known_[std::string(name)] = Known{st, std::move(refs), std::move(original), std::move(parsed)};
}

namespace {

std::optional<ProfileStore::Paths> original_of(const Stored& record) {
  if (!record.original) return std::nullopt;
  ProfileStore::Paths out;
  out.reserve(record.original->size());
  for (const auto& f : *record.original) out.push_back(f.path);
  return out;
}

// A key of the earlier form is moved into the keychain by the read that
// finds it: a record holding one is not kept.
std::shared_ptr<const Parsed> kept(const std::shared_ptr<const Parsed>& parsed) {
  const bool legacy = std::any_of(parsed->legacy_keys.begin(), parsed->legacy_keys.end(),
                                  [](const std::optional<std::string>& k) { return k && !k->empty(); });
  return legacy ? nullptr : parsed;
}

}  // namespace

Result<std::shared_ptr<const Parsed>> ProfileStore::load(std::string_view name, const std::filesystem::path& file) {
  ORTAVI_ASSIGN(bool present, exists(file, "无法读取已保存配置。"));
  if (!present) return std::shared_ptr<const Parsed>();
  ORTAVI_ASSIGN(SecretBytes bytes, read_bounded(file, *fs_));
  ORTAVI_ASSIGN(Parsed parsed, parse(bytes.view()));
  bytes = SecretBytes();
  auto shared = std::make_shared<const Parsed>(std::move(parsed));
  remember(name, file, keys::named(*shared), original_of(shared->record), kept(shared));
  return shared;
}

Result<std::optional<Stored>> ProfileStore::read(std::string_view name) {
  std::filesystem::path file = path(name);
  std::shared_ptr<const Parsed> held;
  if (const Known* k = known(name, file); k != nullptr && k->parsed) {
    held = k->parsed;
  } else {
    ORTAVI_ASSIGN(held, load(name, file));
    if (!held) return std::optional<Stored>();
  }
  Parsed parsed = *held;
  ORTAVI_ASSIGN(bool legacy, keys::resolve(*keychain_, parsed));
  if (legacy) {
    // Moves the earlier form's key into the keychain; a failure leaves the
    // file as it was until a later read or write succeeds.
    (void)write_json(name, parsed.record);
  }
  return std::optional<Stored>(std::move(parsed.record));
}

Result<std::optional<ProfileStore::Paths>> ProfileStore::original_paths(std::string_view name) {
  std::filesystem::path file = path(name);
  if (const Known* k = known(name, file)) return k->original;
  ORTAVI_ASSIGN(auto held, load(name, file));
  if (!held) return std::optional<Paths>();
  return original_of(held->record);
}

Status ProfileStore::write(std::string_view name, const Stored& record) {
  ORTAVI_ASSIGN(bool waiting, needs_migration(name));
  if (waiting) {
    return failure("BACKUP_MIGRATION_REQUIRED", "请先迁移旧版备份，再保存或切换；当前配置可以直接查看。");
  }
  return write_json(name, record);
}

// What a staged record holds until it is placed or dropped.
struct StagedRecord::Work {
  keychain::Keychain* keychain = nullptr;
  files::FileSystem* fs = nullptr;
  std::string name;
  std::filesystem::path file;
  SecretBytes bytes;
  keys::Plan plan;
  std::vector<std::string> existing;
  std::optional<ProfileStore::Paths> original;
  std::optional<ortavi_platform::Outcome<files::StagedFile, files::WriteFailure>> temp;
  std::unique_ptr<ortavi_platform::parallel::Workers> writer;
  // The text read back as `read` would, while the flush runs beside the
  // caller's work: the next read of the placed file need not parse it.
  std::shared_ptr<const Parsed> parsed;
  bool placed = false;

  // The temporary file is written and flushed (or failed).
  void wait() {
    if (writer) (void)writer->join();
    writer.reset();
  }
  ~Work() {
    wait();
    if (placed) return;
    if (temp && temp->ok()) files::drop_staged(*fs, **temp);
    keys::drop_added(*keychain, plan);
  }
};

StagedRecord::StagedRecord() = default;
StagedRecord::StagedRecord(StagedRecord&&) noexcept = default;
StagedRecord& StagedRecord::operator=(StagedRecord&&) noexcept = default;
StagedRecord::~StagedRecord() = default;

Result<StagedRecord> ProfileStore::stage(std::string_view name, const Stored& record, bool in_background) {
  auto work = std::make_unique<StagedRecord::Work>();
  work->keychain = keychain_;
  work->fs = fs_;
  work->name = std::string(name);
  work->file = path(name);

  // 1. The references the current file holds. A record that is there but
  // cannot be read is never replaced: it may hold the only copy of the
  // user's original files, and its keychain items would be orphaned.
  if (const Known* k = known(name, work->file)) {
    work->existing = k->refs;
  } else {
    ORTAVI_ASSIGN(auto held, load(name, work->file));
    if (held) work->existing = keys::named(*held);
  }
  ORTAVI_ASSIGN(work->plan, keys::store(*keychain_, record, work->existing));
  work->original = original_of(record);

  // 2-3. Serialised into a wiped buffer. (From here on, dropping `work`
  // removes the items the plan added.)
  SecretBytes& out = work->bytes;
  out.reserve(128);
  {
    std::string text;
    if (!serialize(record, work->plan.refs, &text)) return failure("PROFILE_STORE", "无法保存配置数据。");
    if (text.size() > kOwnFileLimit - 1) {
      ortavi_platform::secret::wipe(text);
      return failure("PROFILE_STORE", "配置备份过大，原件已保留。");
    }
    out.reserve(text.size() + 1);
    out.append(text);
    ortavi_platform::secret::wipe(text);
  }
  out.append("\n");

  // 4, first half: the temporary file written and flushed. Tests that
  // count or kill at fault points see it on this thread, in order.
  StagedRecord::Work* w = work.get();
  const unsigned threads = in_background && !ortavi_platform::fault::armed() ? 1 : 0;
  w->writer = std::make_unique<ortavi_platform::parallel::Workers>(1, threads, [w, in_background](std::size_t) {
    w->temp = files::stage_write(*w->fs, w->file, w->bytes.view());
    if (in_background && w->temp->ok()) {
      auto read = parse(w->bytes.view());
      if (read.ok()) w->parsed = kept(std::make_shared<const Parsed>(std::move(*read)));
    }
    return true;
  });
  StagedRecord staged;
  staged.work_ = std::move(work);
  return staged;
}

Result<StagedRecord> ProfileStore::stage_json(std::string_view name, const Stored& record) {
  return stage(name, record, true);
}

Status ProfileStore::place(StagedRecord staged) {
  StagedRecord::Work& w = *staged.work_;
  w.wait();
  w.bytes = SecretBytes();
  known_.erase(w.name);
  if (!w.temp || !w.temp->ok()) {
    if (!w.temp) return failure("PROFILE_STORE", "无法保存配置数据。");
    return write_failure(w.temp->failure());
  }
  // 4, second half: replaced in one step.
  auto written = files::place_staged(*fs_, **w.temp);
  if (!written.ok()) {
    // After a sync failure the new file is in place: its keys must stay.
    // The old ones stay too, in case the rename does not survive a crash.
    if (written.kind() == files::WriteFailure::sync_directory) w.placed = true;
    return write_failure(written.failure());
  }
  w.placed = true;

  // 5. Items the new file no longer names.
  keys::remove_unnamed(*keychain_, w.existing, w.plan);
  remember(w.name, w.file, w.plan.chosen, std::move(w.original), std::move(w.parsed));
  return {};
}

Status ProfileStore::write_json(std::string_view name, const Stored& record) {
  ORTAVI_ASSIGN(StagedRecord staged, stage(name, record, false));
  return place(std::move(staged));
}

Status ProfileStore::remove(std::string_view name) {
  std::filesystem::path file = path(name);
  ORTAVI_ASSIGN(bool present, exists(file, "无法读取已保存配置。"));
  if (!present) return {};
  std::vector<std::string> existing;
  {
    ORTAVI_ASSIGN(SecretBytes bytes, read_bounded(file, *fs_));
    ORTAVI_ASSIGN(Parsed parsed, parse(bytes.view()));
    existing = keys::named(parsed);
  }
  known_.erase(std::string(name));
  if (int e = FAULT_POINT("profile_store.remove"); e != 0 || (e = fs_->unlink(file)) != 0) {
    return failure("PROFILE_STORE", "无法保存配置数据。").with_detail(ortavi_platform::errno_detail("unlink", e));
  }
  files::Fd dir;
  int e = fs_->open_directory(dir_, &dir);
  if (e == 0) e = fs_->full_sync(dir.get());
  // The items stay until the removal is durable: a record that comes back
  // after a power loss still finds its keys.
  if (e != 0) {
    return failure("WRITE_SYNC_FAILED", "配置替换后同步失败，请重新检测。")
        .with_detail(ortavi_platform::errno_detail("flush directory", e));
  }
  keys::remove_unnamed(*keychain_, existing, keys::Plan{});
  return {};
}

Result<StoreLock> ProfileStore::lock() {
  // The profiles are the user's alone.
  if (fs_->create_directories(dir_, 0700) != 0) {
    return failure("PROFILE_STORE", "无法创建应用配置目录。");
  }
  files::Fd fd;
  if (fs_->open(dir_ / "profiles.lock", O_RDWR | O_CREAT, 0600, &fd) != 0) {
    return failure("PROFILE_STORE", "无法锁定应用配置。");
  }
  if (fs_->try_lock(fd.get()) != 0) {
    return failure("PROFILE_BUSY", "另一个窗口正在修改配置，请稍后重试。");
  }
  return StoreLock(std::move(fd));
}

}  // namespace ortavi_infrastructure::profile_store
