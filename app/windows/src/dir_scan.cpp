/*
 * Reads a folder as a stream of names with write times and answers two questions about it: the
 * newest time and the entry matching a name. Both searches pull from `next` until it gives
 * nothing, so they use up the listing they are given. An item without an entry stands for a failed
 * read and is skipped.
 */
#include "qev/app/windows/dir_scan.hpp"

#include <chrono>

#include "tavro/support/text.hpp"

namespace qev::app::windows {

namespace {
// From 1601-01-01 to 1970-01-01 in 100-ns intervals.
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000LL;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

// `to_sys` moves the time to the 1970 epoch before the offset is added: one second after it gives
// 116444736010000000.
FileTime file_time_of(std::filesystem::file_time_type t) {
  const auto since_unix = std::chrono::file_clock::to_sys(t).time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<FileTime, std::ratio<1, 10'000'000>>>(
          since_unix);
  return ticks.count() + kUnixEpochAsFileTime;
}

std::optional<ListingItem> VectorListing::next() {
  if (at_ >= items_.size()) return std::nullopt;
  return items_[at_++];
}

FolderListing::FolderListing(const std::filesystem::path& folder) {
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(folder, ec);
  if (ec) it_ = {};
}

std::optional<ListingItem> FolderListing::next() {
  if (!first_) {
    std::error_code ec;
    it_.increment(ec);
    if (ec) {
      it_ = {};
      return ListingItem{std::nullopt, ec};
    }
  }
  first_ = false;
  if (it_ == std::filesystem::directory_iterator()) return std::nullopt;
  std::error_code ec;
  const auto time = it_->last_write_time(ec);
  if (ec) return ListingItem{std::nullopt, ec};
  return ListingItem{DirEntry{it_->path().filename().string(), file_time_of(time)}, {}};
}

// `start` is the floor: from 100, times 90, 120 and 110 give 120, and an empty listing gives 100.
FileTime newest_write_time(DirectoryListing& listing, FileTime start) {
  FileTime newest = start;
  while (auto item = listing.next()) {
    if (!item->entry) continue;
    if (item->entry->write_time >= newest) newest = item->entry->write_time;
  }
  return newest;
}

std::optional<DirEntry> find_entry_ignoring_case(DirectoryListing& listing, std::string_view name) {
  while (auto item = listing.next()) {
    if (!item->entry) continue;
    const std::string& candidate = item->entry->name;
    // Equal byte lengths keep the index below inside both strings; only A to Z are folded, so "Ä"
    // and "ä" differ.
    if (!tavro::support::is_valid_utf8(candidate) || candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = ascii_lower(candidate[i]) == ascii_lower(name[i]);
    if (same) return item->entry;
  }
  return std::nullopt;
}

}  // namespace qev::app::windows
