/*
 * Lets code written against the session library's module context run on the engine's host. Each
 * call is forwarded at once, with string views copied into strings and outgoing data wrapped in
 * the matching module action. The adapter keeps no state besides a reference to the host.
 */
#pragma once
// The session library's module context over the engine's module host, so that
// the engine's modules can run the session library's share and annotation glue.
#include "qev/engine/modules.hpp"
#include "qev/session/module_context.hpp"

namespace qev::engine::impl {

class HostContext final : public session::ModuleContext {
 public:
  // Stores a reference without owning it, so the host must outlive this object.
  explicit HostContext(ModuleHost& host) : host_(host) {}

  session::SessionTime now() const override { return host_.now(); }
  const std::string& own_id() const override { return host_.local_id(); }
  std::vector<std::string> peer_ids() const override { return host_.live_peers(); }
  // Broadcasts go to the host's control peers, a list separate from the live peers above.
  std::vector<std::string> broadcast_ids() const override { return host_.ctl_peers(); }
  std::optional<proto::Caps> caps(std::string_view peer) const override {
    return host_.peer_caps(std::string(peer));
  }
  std::shared_ptr<rtc::RtcPeer> rtc_peer(std::string_view peer) const override {
    return host_.peer_connection(std::string(peer));
  }
  std::shared_ptr<rtc::RtcFactory> factory() const override { return host_.rtc_factory(); }
  bool channel_open(std::string_view peer, rtc::ChannelKind kind) const override {
    return host_.channel_open(std::string(peer), kind);
  }
  bool remote_control_available() const override { return host_.control_allowed(); }
  void send_ctl(std::string_view peer, proto::CtlMessage message) override {
    host_.send(std::string(peer), module_action::Ctl{std::move(message)});
  }
  // Unlike the other sends this one reports whether the host took the frame. The generation, share
  // id and kind travel beside the bytes.
  bool send_control_input(std::string_view peer, session::Bytes frame, std::uint64_t generation,
                          std::uint32_t share_id, std::uint8_t kind) override {
    return host_.try_send(std::string(peer),
                          module_action::Input{std::move(frame), generation, share_id, kind});
  }
  // Pointer packets use the Ptr data channel and give no result.
  void send_pointer_packet(std::string_view peer, session::Bytes packet) override {
    host_.send(std::string(peer), module_action::Data{ChannelKind::Ptr, std::move(packet)});
  }
  void renegotiate(std::string_view peer) override { host_.renegotiate(std::string(peer)); }

 private:
  ModuleHost& host_;
};

}  // namespace qev::engine::impl
