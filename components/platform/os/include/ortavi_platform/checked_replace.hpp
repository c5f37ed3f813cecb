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
// A stop in the middle may leave the kept file behind; `settle_kept` finishes
// such a leftover before anything else touches the target.
#pragma once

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

// Writes `bytes` over `target` as atomic_write does, provided the file it
// replaces holds `expected` (none: no file is there). When it held
// something else, or a file appeared where none was, that file is what
// stays at `target`, the new bytes are dropped and the answer is
// WriteFailure::changed. Other failures as atomic_write's (up to the rename
// the target is as it was). Where the file system has no hard links the
// replacement is not checked.
Outcome<void, WriteFailure> replace_checked(FileSystem& fs, const Path& target, std::string_view bytes,
                                            std::optional<std::string_view> expected);

// Removes `target` provided it holds `expected`; an absent target is done.
// A file holding something else stays (it is put back) and the answer is
// WriteFailure::changed; WriteFailure::rename when it cannot be moved.
Outcome<void, WriteFailure> remove_checked(FileSystem& fs, const Path& target, std::string_view expected);

// Finishes a kept file a stop left at kept_path(target): one holding one of
// `ours` (or still the target itself) is removed; one holding another
// program's save goes back to `target` when the target holds one of `ours`
// or nothing, and is removed when the target holds a newer save. Answers
// true when the other program's save is now back at `target`.
bool settle_kept(FileSystem& fs, const Path& target, const std::vector<std::string_view>& ours);

}  // namespace ortavi_platform::files
