// Outbox with its overflow rule, and the classification of server notices.
#include "outbox.hpp"

#include <algorithm>

namespace qev::signal::impl {

std::uint64_t Outbox::trim() {
  std::uint64_t dropped = 0;
  while (entries_.size() > kLimit) {
    // The frame being written and a join frame at the front are never dropped.
    const bool keep_front = in_flight_ || entries_.front().is_join;
    entries_.erase(entries_.begin() + (keep_front ? 1 : 0));
    ++dropped;
  }
  return dropped;
}

std::uint64_t Outbox::push(std::string text) {
  entries_.push_back({std::move(text), false});
  return trim();
}

std::uint64_t Outbox::push_join_front(std::string text) {
  in_flight_ = false;
  std::erase_if(entries_, [](const Entry& e) { return e.is_join; });
  entries_.push_front({std::move(text), true});
  return trim();
}

std::uint64_t Outbox::push_join_back(std::string text) {
  // The front entry stays while it is being written, whatever it is.
  for (std::size_t i = in_flight_ ? 1 : 0; i < entries_.size();) {
    if (entries_[i].is_join)
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  entries_.push_back({std::move(text), true});
  return trim();
}

void Outbox::pop_front() {
  in_flight_ = false;
  if (!entries_.empty()) entries_.pop_front();
}

ServerNotice classify_notice(std::string_view error_text) {
  if (error_text.starts_with("Room is full")) return ServerNotice::RoomFull;
  if (error_text.starts_with("Invalid JSON message")) return ServerNotice::InvalidJson;
  if (error_text.starts_with("Participant is already connected")) return ServerNotice::Rejected;
  if (error_text.starts_with("Signaling capacity reached")) return ServerNotice::Rejected;
  return ServerNotice::Other;
}

}  // namespace qev::signal::impl
