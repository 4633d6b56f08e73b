#pragma once
// The frames that must survive reconnects, sent one at a time, with the join
// frame first on every socket; and the classes of the server's error texts.
// A frame taken by the server is not a frame delivered: the server drops what
// is meant for an addressee that is not connected (see SignalingClient::send).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "qev/signal/types.hpp"

namespace qev::signal::impl {

class Outbox {
 public:
  static constexpr std::size_t kLimit = 200;

  struct Entry {
    std::string text;
    bool is_join = false;
  };

  // Each push returns how many waiting frames it dropped to stay within the limit.
  std::uint64_t push(std::string text);
  // For a new socket: older join frames go, the new one goes first.
  std::uint64_t push_join_front(std::string text);
  // For a new participant: older waiting join frames go (not one being written).
  std::uint64_t push_join_back(std::string text);
  // After the write of the front frame was confirmed.
  void pop_front();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry& front() const { return entries_.front(); }
  const std::deque<Entry>& entries() const { return entries_; }
  bool in_flight() const { return in_flight_; }
  void set_in_flight(bool v) { in_flight_ = v; }

 private:
  std::uint64_t trim();

  std::deque<Entry> entries_;
  bool in_flight_ = false;
};

// The class of an error envelope's text, by exact byte prefix.
ServerNotice classify_notice(std::string_view error_text);

}  // namespace qev::signal::impl
