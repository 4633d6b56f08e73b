#pragma once
// The feature modules' side of a session: the notices about peers that every
// module sees. Modules never touch a link, a channel or the application
// directly; the session steps them one input at a time.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "qev/rtc/error.hpp"

namespace qev::engine {

using ChannelKind = rtc::ChannelKind;

namespace notice {
// The session removed the peer's link; every module forgets the peer.
struct PeerLeft {};
struct ChannelState {
  bool open = false;
  ChannelKind kind = ChannelKind::Ctl;
};
struct LinkState {
  std::uint8_t state = 0;
};
struct ModuleNotice {};
struct BufferedLow {
  ChannelKind kind = ChannelKind::Ctl;
};
struct TransferReport {
  std::array<std::uint8_t, 16> transfer{};
  std::uint64_t value = 0;
  std::uint8_t status = 0;
};
// Share module only.
struct ControlGateClosed {};
// Share module only.
struct ShareReport {
  std::uint64_t value = 0;
  std::uint32_t detail = 0;
};
}  // namespace notice

// One notice about one peer, shown to the four modules in a fixed order.
struct PeerNotice {
  std::string peer;
  std::variant<notice::PeerLeft, notice::ChannelState, notice::LinkState, notice::ModuleNotice,
               notice::BufferedLow, notice::TransferReport, notice::ControlGateClosed, notice::ShareReport>
      what;

  bool peer_left() const { return std::holds_alternative<notice::PeerLeft>(what); }
};

}  // namespace qev::engine
