// A small memo of documents already read, keyed by the exact (format, text)
// pair: one switch reads the same few agent files many times over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ortavi_platform/json.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_adapters::detail {

namespace json = ortavi_platform::json;

class ReadingMemo {
 public:
  using Reader = std::function<ortavi_platform::Result<json::Value>(std::string_view text, std::string_view format)>;

  // At most `max_entries` documents whose texts hold `max_text_bytes` in
  // all; the least recently used goes first. A text longer than the whole
  // bound is read every time.
  ReadingMemo(std::size_t max_entries, std::size_t max_text_bytes, Reader reader);

  // The reader's document of `text` in `format`: the one kept when the same
  // format and the same bytes were read before, else read now (outside the
  // lock, so readings on other threads go on) and kept. A refusal is
  // returned as the reader gave it and never kept.
  ortavi_platform::Result<std::shared_ptr<const json::Value>> read(std::string_view text, std::string_view format);

  std::size_t entries() const;
  std::size_t text_bytes() const;

 private:
  struct Entry {
    std::string format;
    std::string text;
    std::shared_ptr<const json::Value> document;
  };
  // Under mu_: the entry of exactly this pair moved to the front, or none.
  std::shared_ptr<const json::Value> find_locked(std::string_view text, std::string_view format);

  const std::size_t max_entries_;
  const std::size_t max_text_bytes_;
  const Reader reader_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // most recently used first
  std::size_t text_bytes_ = 0;
};

// The format readers' documents (documents::parse_data before its root
// check), shared by every reading in this process: 16 entries, 4 MiB of text.
ortavi_platform::Result<std::shared_ptr<const json::Value>> shared_reading(std::string_view text,
                                                                           std::string_view format);

}  // namespace ortavi_adapters::detail
