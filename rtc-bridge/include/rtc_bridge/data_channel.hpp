#pragma once
// One data channel. Messages larger than `kMaxMessageSize` cannot be carried
// by the stack and are refused at `send`; so are empty messages, which the
// stack would accept and then never deliver.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "rtc_bridge/enums.hpp"
#include "rtc_bridge/observers.hpp"

namespace rtc_bridge {

class RtcRuntime;

namespace impl {
struct ChannelCore;
}

enum class SendError : std::uint8_t {
  TooLarge = 0,   // above kMaxMessageSize bytes
  Empty = 1,      // empty messages are never delivered by the stack
  TextWithNul = 2,// a text message cannot carry a NUL character
  NotOpen = 3,    // the channel is not open
  Refused = 4,    // the stack refused the message
};
std::string_view text(SendError error);

class DataChannel {
 public:
  static constexpr std::size_t kMaxMessageSize = 65536;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Replaces the observer; the previous box is dropped after the stack has
  // stopped calling it. Must not be called from inside this channel's callbacks.
  void register_observer(std::unique_ptr<DataChannelObserver> observer);
  // True when the stack took the message.
  bool send(std::span<const std::uint8_t> data, bool binary);
  // The same, with the reason of a refusal.
  tavro::support::Result<void, SendError> try_send(std::span<const std::uint8_t> data, bool binary);
  DataChannelState state() const;
  std::uint64_t buffered_amount() const;
  void close();

  std::string label() const;
  std::int32_t id() const;

  const std::shared_ptr<impl::ChannelCore>& core() const { return core_; }
  // Internal: wraps a channel of the stack.
  static std::shared_ptr<DataChannel> wrap(std::shared_ptr<RtcRuntime> runtime,
                                           std::shared_ptr<impl::ChannelCore> core);

 private:
  DataChannel(std::shared_ptr<RtcRuntime> runtime, std::shared_ptr<impl::ChannelCore> core);
  std::mutex mu_;
  std::shared_ptr<RtcRuntime> runtime_;
  std::shared_ptr<impl::ChannelCore> core_;
};

}  // namespace rtc_bridge
