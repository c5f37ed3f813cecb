/*
 * Keeps parsed documents in a vector ordered by last use, so a repeated read returns a shared
 * pointer instead of running the reader again. A miss runs the reader between two lock scopes,
 * looks once more, then inserts in front and trims from the back. mu_ guards both the entries and
 * the running byte total, which must change together.
 */
#include "reading_memo.hpp"

#include <algorithm>
#include <utility>

namespace ortavi_adapters::detail {

ReadingMemo::ReadingMemo(std::size_t max_entries, std::size_t max_text_bytes, Reader reader)
    : max_entries_(max_entries), max_text_bytes_(max_text_bytes), reader_(std::move(reader)) {}

std::shared_ptr<const json::Value> ReadingMemo::find_locked(std::string_view text, std::string_view format) {
  // The whole text is compared, never only a digest of it: a document of
  // another text must never be handed out.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.text == text && e.format == format; });
  if (it == entries_.end()) return nullptr;
  // Shifts the entries before the hit back by one: A B C with a hit on C becomes C A B. `it` then
  // points at another entry, so the result comes from front().
  std::rotate(entries_.begin(), it, it + 1);
  return entries_.front().document;
}

ortavi_platform::Result<std::shared_ptr<const json::Value>> ReadingMemo::read(std::string_view text,
                                                                              std::string_view format) {
  const bool keepable = max_entries_ > 0 && text.size() <= max_text_bytes_;
  if (keepable) {
    std::lock_guard<std::mutex> hold(mu_);
    if (auto found = find_locked(text, format)) return found;
  }
  ORTAVI_ASSIGN(json::Value value, reader_(text, format));
  auto document = std::make_shared<const json::Value>(std::move(value));
  if (!keepable) return document;

  std::lock_guard<std::mutex> hold(mu_);
  // Another thread may have read the same pair meanwhile: keep one.
  if (auto found = find_locked(text, format)) return found;
  entries_.insert(entries_.begin(), Entry{std::string(format), std::string(text), document});
  text_bytes_ += text.size();
  // Ends with the new entry still kept, since a keepable text fits the bound alone. With a bound
  // of 10 bytes, adding 6 to kept texts of 5 and 4 gives 15; dropping the 4 leaves 11, dropping
  // the 5 leaves 6. Format names are not counted.
  while (entries_.size() > max_entries_ || text_bytes_ > max_text_bytes_) {
    text_bytes_ -= entries_.back().text.size();
    entries_.pop_back();
  }
  return document;
}

std::size_t ReadingMemo::entries() const {
  std::lock_guard<std::mutex> hold(mu_);
  return entries_.size();
}

std::size_t ReadingMemo::text_bytes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return text_bytes_;
}

}  // namespace ortavi_adapters::detail
