#pragma once
// What the session hands to its feature modules (share, remote control,
// annotation) for one call: the time, the peers and their announced
// capabilities and connections, and the ways to reach them. The session
// routes the sends to its peer links.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/ctl.hpp"
#include "qev/rtc/peer.hpp"
#include "qev/session/link_messages.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

class ModuleContext {
 public:
  virtual ~ModuleContext() = default;
  virtual SessionTime now() const = 0;
  virtual const std::string& own_id() const = 0;
  virtual std::vector<std::string> peer_ids() const = 0;
  // The peers control messages for everybody go to.
  virtual std::vector<std::string> broadcast_ids() const = 0;
  virtual std::optional<proto::Caps> caps(std::string_view peer) const = 0;
  virtual std::shared_ptr<rtc::RtcPeer> rtc_peer(std::string_view peer) const = 0;
  virtual std::shared_ptr<rtc::RtcFactory> factory() const = 0;
  // False when the peer or its link is gone.
  virtual bool channel_open(std::string_view peer, rtc::ChannelKind kind) const = 0;
  virtual bool remote_control_available() const = 0;
  virtual void send_ctl(std::string_view peer, proto::CtlMessage message) = 0;
  // Queued without waiting; false when the link is closed or not ready.
  virtual bool send_control_input(std::string_view peer, Bytes frame, std::uint64_t generation,
                                  std::uint32_t share_id, std::uint8_t kind) = 0;
  // Annotation packet bytes on the pointer channel.
  virtual void send_pointer_packet(std::string_view peer, Bytes packet) = 0;
  virtual void renegotiate(std::string_view peer) = 0;
  // The codec a video sender encodes with; nothing when the stack cannot tell.
  virtual std::optional<rtc::VideoCodec> video_codec_in_use(rtc::RtcPeer& peer, rtc::TransceiverHandle handle) const {
    auto codec = peer.video_codec_in_use(handle);
    return codec.ok() ? *codec : std::nullopt;
  }
};

}  // namespace qev::session
