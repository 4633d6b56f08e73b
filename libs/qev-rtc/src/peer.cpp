#include "qev/rtc/peer.hpp"

namespace qev::rtc {

RtcResult<void> RtcPeer::open_channels() {
  for (ChannelKind kind : {ChannelKind::Ctl, ChannelKind::Ptr, ChannelKind::File}) {
    auto opened = open_channel(kind);
    if (!opened) return tavro::support::err(std::move(opened).error());
  }
  return {};
}

}  // namespace qev::rtc
