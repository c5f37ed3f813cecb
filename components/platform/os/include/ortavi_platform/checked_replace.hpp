// Replacing or removing a file only over the version the caller read.
//
// A rename over a file drops whatever it replaces, also a save that another
// program made after the caller last looked. These calls keep the replaced
// file reachable across the rename, under a name of its own beside the
// target (`kept_path`), compare it with the bytes the caller planned from,
// and put it back when it differs. The kept name is a hard link made before
// the rename, so a save written into the file in place is caught up to the
// check; where the file system swaps two names in one step, a file renamed
// into place a moment before the rename is caught too.
//
// A save through a handle that another program opened before the rename
// would land in the replaced file, unseen by the check once it is done. Where
// the file system grants write leases (Linux: local file systems, to the
// file's owner or a process with CAP_LEASE) the replacement (and the removal)
// holds one from before the rename to the end of the check: while anyone
// holds the file open it waits briefly and then gives up
// (`WriteFailure::busy`), and anyone who opens it meanwhile gets the
// replaced file back at the target. Elsewhere
// (e.g. network file systems, overlays without leases) the check alone.
//
// The replacing file gets the replaced one's permission bits (set after the
// rename, so that it is never wider before) and, when we run as root, its
// owner and group; a file created where none was is 0600.
//
// A stop in the middle may leave the kept file behind; `settle_kept` finishes
// such a leftover before anything else touches the target.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/files.hpp"

namespace ortavi_platform::files {

// Where a replacement keeps the file it replaced while it checks it: beside
// the target, named after it (a temporary name, so that leftovers are found
// with the others).
Path kept_path(const Path& target);

// How long a replacement waits for another program to close the file.
struct OpenWait {
  int tries = 5;  // lease attempts before WriteFailure::busy
  // Called between attempts with the attempt just failed; null: 100 ms.
  std::function<void(int attempt)> pause;
};

// A replacement's new bytes written and flushed ahead of it, so that the
// flushes of several replacements overlap (`stage_replacement`). The
// replacement given it takes that file instead of writing its own, or
// answers its failure where its own writing would have failed. Dropped
// unused, its file is removed.
class StagedReplacement;

// Writes `bytes` over `target` as atomic_write does, provided the file it
// replaces holds `expected` (none: no file is there). When it held
// something else, or a file appeared where none was, that file is what
// stays at `target`, the new bytes are dropped and the answer is
// WriteFailure::changed; another program holding it open past `wait` gives
// WriteFailure::busy and leaves it untouched. Other failures as
// atomic_write's (up to the rename the target is as it was). Where the file
// system has neither hard links nor leases the replacement is not checked.
// With DirectoryFlush::by_caller a replacement that succeeds leaves its
// directory unflushed (one that put another program's file back flushes it).
// `ahead`, staged for this target and these bytes, is used up.
Outcome<void, WriteFailure> replace_checked(FileSystem& fs, const Path& target, std::string_view bytes,
                                            std::optional<std::string_view> expected, const OpenWait& wait = {},
                                            DirectoryFlush flush = DirectoryFlush::now,
                                            StagedReplacement* ahead = nullptr);

class StagedReplacement {
 public:
  StagedReplacement() = default;
  StagedReplacement(StagedReplacement&& o) noexcept;
  StagedReplacement& operator=(StagedReplacement&& o) noexcept;
  StagedReplacement(const StagedReplacement&) = delete;
  StagedReplacement& operator=(const StagedReplacement&) = delete;
  ~StagedReplacement();

 private:
  friend StagedReplacement stage_replacement(FileSystem& fs, const Path& target, std::string_view bytes);
  friend Outcome<void, WriteFailure> replace_checked(FileSystem& fs, const Path& target, std::string_view bytes,
                                                     std::optional<std::string_view> expected, const OpenWait& wait,
                                                     DirectoryFlush flush, StagedReplacement* ahead);
  void drop();

  FileSystem* fs_ = nullptr;  // null: nothing staged, or used up
  Path target_;
  std::size_t size_ = 0;
  Path path_;
  Fd fd_;
  std::optional<Failure<WriteFailure>> failed_;
};

// Writes and flushes `bytes` for a later replace_checked of `target`; a
// failure is kept for that call to answer. Safe to call from several
// threads for different targets where the file system is `concurrent`.
StagedReplacement stage_replacement(FileSystem& fs, const Path& target, std::string_view bytes);

// Removes `target` provided it holds `expected`; an absent target is done.
// A file holding something else stays (it is put back) and the answer is
// WriteFailure::changed; WriteFailure::rename when it cannot be moved. Under
// the same lease as replace_checked: held open by another program past
// `wait` it stays untouched (WriteFailure::busy); opened during the removal
// it is put back (WriteFailure::changed).
Outcome<void, WriteFailure> remove_checked(FileSystem& fs, const Path& target, std::string_view expected,
                                           const OpenWait& wait = {}, DirectoryFlush flush = DirectoryFlush::now);

// Finishes a kept file a stop left at kept_path(target): one holding one of
// `ours` (or still the target itself) is removed; one holding another
// program's save goes back to `target` when the target holds one of `ours`
// or nothing, and is removed when the target holds a newer save. Answers
// true when the other program's save is now back at `target`.
bool settle_kept(FileSystem& fs, const Path& target, const std::vector<std::string_view>& ours);

}  // namespace ortavi_platform::files
