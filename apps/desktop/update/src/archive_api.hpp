// libarchive's functions the installation calls, from the library opened at
// the first installation (ortavi_platform/shared_library.hpp says why it is
// not linked).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace ortavi_desktop::self_updater::install {

struct ArchiveApi {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_filter_all) read_support_filter_all;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_write_disk_new) write_disk_new;
  decltype(&::archive_write_disk_set_options) write_disk_set_options;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data_block) write_data_block;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_set_pathname) entry_set_pathname;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_set_perm) entry_set_perm;
};

// The library's functions, opened once for the process. Null when that
// failed; `why` then says why (every later call answers the same).
const ArchiveApi* archive_api(std::string* why);

}  // namespace ortavi_desktop::self_updater::install
