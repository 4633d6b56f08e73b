/*
 * Lets a feature module run without links or a network: queries are answered from public fields
 * that a test fills in, and whatever the module sends is appended to public lists in call order.
 * Nothing is locked, so module and test must not use one instance from two threads at the same
 * time.
 */
#pragma once
// A module context that records what the feature modules send.
#include <map>
#include <set>

#include "link_fakes.hpp"
#include "qev/session/module_context.hpp"

namespace qev::session::test {

struct FakeTrack final : rtc::LocalTrack {
  std::string debug_text() const override { return "track"; }
  const std::string& id() const override { return name; }
  std::uint8_t kind() const override { return 1; }
  bool enabled() const override { return on; }
  // Returns true only when the state changed: with on true, set_enabled(false) gives true, and a
  // second set_enabled(false) gives false.
  bool set_enabled(bool e) override { return std::exchange(on, e) != e; }
  std::string name = "screen";
  bool on = true;
};

class FakeModuleContext final : public ModuleContext {
 public:
  SessionTime now() const override { return time; }
  const std::string& own_id() const override { return me; }
  std::vector<std::string> peer_ids() const override { return peers; }
  // Same list as peer_ids(), so a test cannot make the two differ.
  std::vector<std::string> broadcast_ids() const override { return peers; }
  std::optional<proto::Caps> caps(std::string_view peer) const override {
    auto it = announced.find(std::string(peer));
    if (it == announced.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<rtc::RtcPeer> rtc_peer(std::string_view peer) const override {
    auto it = connections.find(std::string(peer));
    if (it == connections.end()) return nullptr;
    return it->second;
  }
  std::shared_ptr<rtc::RtcFactory> factory() const override { return media_engine; }
  bool channel_open(std::string_view peer, rtc::ChannelKind kind) const override {
    // A channel counts as closed until the test inserts the pair of peer and kind.
    return open.contains({std::string(peer), kind});
  }
  bool remote_control_available() const override { return control_available; }
  void send_ctl(std::string_view peer, proto::CtlMessage message) override {
    // The hook runs before the message is stored, so inside it ctl does not yet show the message
    // being sent.
    if (on_send_ctl) on_send_ctl();
    ctl.emplace_back(std::string(peer), std::move(message));
  }
  bool send_control_input(std::string_view peer, Bytes frame, std::uint64_t, std::uint32_t, std::uint8_t) override {
    // The frame is recorded even when input_accepted is false, so an entry in inputs does not mean
    // the module was told it went out. The three numeric arguments are not kept.
    inputs.emplace_back(std::string(peer), std::move(frame));
    return input_accepted;
  }
  void send_pointer_packet(std::string_view peer, Bytes packet) override {
    pointer_packets.emplace_back(std::string(peer), std::move(packet));
  }
  void renegotiate(std::string_view peer) override { renegotiated.emplace_back(peer); }
  std::optional<rtc::VideoCodec> video_codec_in_use(rtc::RtcPeer&, rtc::TransceiverHandle) const override {
    // One answer for all peers and transceivers; unset until a test assigns it.
    return codec_in_use;
  }

  // Copies one peer's messages in sending order and leaves ctl untouched, so repeated calls return
  // earlier messages again.
  std::vector<proto::CtlMessage> ctl_to(const std::string& peer) const {
    std::vector<proto::CtlMessage> out;
    for (const auto& [p, m] : ctl)
      if (p == peer) out.push_back(m);
    return out;
  }

  // Virtual time, which moves only when a test assigns it.
  SessionTime time = 0;
  std::string me = "me";
  std::vector<std::string> peers;
  std::map<std::string, proto::Caps> announced;
  std::map<std::string, std::shared_ptr<rtc::RtcPeer>> connections;
  std::shared_ptr<rtc::RtcFactory> media_engine;
  std::set<std::pair<std::string, rtc::ChannelKind>> open;
  bool control_available = true;
  bool input_accepted = true;
  std::optional<rtc::VideoCodec> codec_in_use;
  std::function<void()> on_send_ctl;
  std::vector<std::pair<std::string, proto::CtlMessage>> ctl;
  std::vector<std::pair<std::string, Bytes>> inputs;
  std::vector<std::pair<std::string, Bytes>> pointer_packets;
  std::vector<std::string> renegotiated;
};

}  // namespace qev::session::test
