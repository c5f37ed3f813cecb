/*
 * Looks up libarchive's functions by name in the shared library at run time and stores them in one
 * table of typed pointers. The install code calls archive_api for that table and makes its
 * libarchive calls through it. When the library or a function can't be had, the answer is null and
 * the reason goes to the caller's string.
 */
#include "archive_api.hpp"

#include "ortavi_platform/shared_library.hpp"

namespace ortavi_desktop::self_updater::install {
namespace {

namespace shared_library = ortavi_platform::shared_library;

// Each string must name the function its field was typed from, as the compiler can't compare the
// two. A field added to ArchiveApi needs its own line here.
void bind_all(shared_library::Binder& bind, ArchiveApi& api) {
  bind("archive_read_new", api.read_new);
  bind("archive_read_support_filter_all", api.read_support_filter_all);
  bind("archive_read_support_format_tar", api.read_support_format_tar);
  bind("archive_read_support_format_gnutar", api.read_support_format_gnutar);
  bind("archive_read_support_format_zip", api.read_support_format_zip);
  bind("archive_read_open_filename", api.read_open_filename);
  bind("archive_read_next_header", api.read_next_header);
  bind("archive_read_data_block", api.read_data_block);
  bind("archive_read_free", api.read_free);
  bind("archive_write_disk_new", api.write_disk_new);
  bind("archive_write_disk_set_options", api.write_disk_set_options);
  bind("archive_write_header", api.write_header);
  bind("archive_write_data_block", api.write_data_block);
  bind("archive_write_finish_entry", api.write_finish_entry);
  bind("archive_write_close", api.write_close);
  bind("archive_write_free", api.write_free);
  bind("archive_entry_pathname", api.entry_pathname);
  bind("archive_entry_filetype", api.entry_filetype);
  bind("archive_entry_hardlink", api.entry_hardlink);
  bind("archive_entry_symlink", api.entry_symlink);
  bind("archive_entry_set_pathname", api.entry_set_pathname);
  bind("archive_entry_perm", api.entry_perm);
  bind("archive_entry_set_perm", api.entry_set_perm);
}

}  // namespace

const ArchiveApi* archive_api(std::string* why) {
  return shared_library::functions<ArchiveApi>("libarchive.so.13", bind_all, nullptr, why);
}

}  // namespace ortavi_desktop::self_updater::install
