// Reading and writing one configuration file of an agent: the RawFile with
// its version stamp, the digest, and the one way a planned file is written
// or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_application/profile_records.hpp"
#include "ortavi_platform/atomic_write.hpp"
#include "ortavi_platform/checked_replace.hpp"
#include "ortavi_platform/files.hpp"

namespace ortavi_application::profiles {

// Largest text a switch writes (the guarded reader's limit).
inline constexpr std::uint64_t kMaxFileBytes = 2097152;

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string digest(std::string_view bytes);

// The file at `path`: canonical path (for an absent file, the canonical
// nearest existing ancestor joined with the rest), its whole text (a leading
// byte-order mark kept) or none, and its stamp ("absent", or digest, mtime
// and path joined by ":"). Errors: "PROFILE_CONFLICT" (no place for an
// absent file, canonical path unreadable after the read), "FILE_READ_ERROR",
// and the guarded reader's own.
Result<RawFile> read_file(const std::filesystem::path& path,
                          ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

// The path `read_file` would give for `path`, without reading the file:
// symbolic links resolved, an absent file under its canonical ancestor.
// Errors as `read_file`'s for the path itself.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                             ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

// What a write may take from its caller instead of doing it itself.
struct WriteSteps {
  // The directory is flushed now, or left to the caller (a file put back
  // for another program flushes it all the same).
  ortavi_platform::files::DirectoryFlush flush = ortavi_platform::files::DirectoryFlush::now;
  // The text written and flushed ahead (`stage_files`, the same planned
  // file): used up in place of writing it now.
  ortavi_platform::files::StagedReplacement* ahead = nullptr;
  // The file just read at the planned path (`read_file`), in place of
  // reading it again.
  const RawFile* read = nullptr;
};

// Writes `planned` (or removes it when its text is none) after checking the
// path still resolves to itself ("PROFILE_CONFLICT"), over the file only
// while it holds `expected` (none: no file). A file found holding anything
// else when it is replaced or removed (another program saved it meanwhile)
// stays as that program left it, and the answer is "PROFILE_CONFLICT".
// "FILE_TOO_LARGE" past 2 MiB; "WRITE_FAILED" when removal fails;
// atomic_write's errors otherwise.
Status write_file(const RawFile& planned, const std::optional<std::string>& expected,
                  ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system(), WriteSteps steps = {});

// The texts of `planned` that `write_file` would write, each written and
// flushed beside its target, side by side where the file system allows;
// empty entries for removals, texts past the limit and missing directories
// (those are left to write_file). Dropping an entry removes its file.
std::vector<ortavi_platform::files::StagedReplacement> stage_files(const std::vector<const RawFile*>& planned,
                                                                   ortavi_platform::files::FileSystem& fs);

// Removes leftover temporary files of atomic_write beside `target` (a crash
// between their creation and the rename leaves them; they may hold keys).
void remove_stale_temps(const std::filesystem::path& target,
                        ortavi_platform::files::FileSystem& fs = ortavi_platform::files::system());

}  // namespace ortavi_application::profiles
