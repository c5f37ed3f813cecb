// Replacing a file in one step.
//
// A 0600 temporary file beside the target is written and flushed, renamed
// over the target, then the directory is flushed. Up to the rename a failure
// leaves the target as it was and no temporary file behind;
// `WriteFailure::sync_directory` means the new bytes are already in place.
// A failure of a system call carries its errno (`Failure::error`), so that a
// full disk or a write-protected file can be told apart.
#pragma once

#include <string_view>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/files.hpp"

namespace ortavi_platform::files {

// The name prefix of the temporary files (six random characters follow),
// distinctive so that leftovers of a crash can be found and removed.
inline constexpr std::string_view kTempPrefix = ".ortavi-tmp-";

// The step that failed, in the order they run.
enum class WriteFailure {
  bad_path,          // no directory part, or no file name
  create_directory,  // the target's directory could not be made
  create_temp,
  set_mode,
  write,  // writing or flushing the temporary file
  rename,
  sync_directory,  // after the rename: the new file is in place
  changed,         // checked replacement: the file was not the one read; it stays
  busy,            // checked replacement: another program holds the file open; untouched
};

Outcome<void, WriteFailure> atomic_write(FileSystem& fs, const Path& target, std::string_view bytes);

// Whether a replacement flushes its directory itself, or leaves that to the
// caller, who flushes each directory once after all its files
// (`sync_directories`). Until then a power loss may undo the rename, never
// mix the two files.
enum class DirectoryFlush { now, by_caller };

// atomic_write in two halves, so that the flush of the new bytes can run
// beside other work: `stage_write` leaves a flushed 0600 temporary file
// beside the target (nothing on failure), `place_staged` renames it over the
// target and flushes the directory (a failed rename removes it; after the
// rename only WriteFailure::sync_directory), `drop_staged` removes it.
struct StagedFile {
  Path path;  // the temporary file
  Path target;
};
Outcome<StagedFile, WriteFailure> stage_write(FileSystem& fs, const Path& target, std::string_view bytes);
Outcome<void, WriteFailure> place_staged(FileSystem& fs, const StagedFile& staged,
                                         DirectoryFlush flush = DirectoryFlush::now);
void drop_staged(FileSystem& fs, const StagedFile& staged);

// Flushes each of `dirs` once (repeats skipped), side by side where
// `may_overlap`; the first failure in their order is answered as
// WriteFailure::sync_directory, after every directory was tried.
Outcome<void, WriteFailure> sync_directories(FileSystem& fs, const std::vector<Path>& dirs);

// Whether flushes through `fs` may run side by side: a file system that takes
// calls from several threads, and no fault point armed (a crash test meets
// the hits in one order).
bool may_overlap(const FileSystem& fs);

}  // namespace ortavi_platform::files
