#pragma once
// The session as its feature modules see it.
#include "qev/engine/modules.hpp"

namespace qev::engine::impl {

class EngineSession;

class SessionModuleHost final : public ModuleHost {
 public:
  explicit SessionModuleHost(EngineSession& session) : s_(session) {}

  session::SessionTime now() const override;
  const std::string& local_id() const override;
  std::vector<std::string> live_peers() const override;
  std::vector<std::string> ctl_peers() const override;
  bool channel_open(const std::string& peer, ChannelKind kind) const override;
  std::optional<proto::Caps> peer_caps(const std::string& peer) const override;
  bool control_allowed() const override;
  std::optional<std::string> display_name(const std::string& peer) const override;
  std::shared_ptr<rtc::RtcPeer> peer_connection(const std::string& peer) const override;
  std::shared_ptr<rtc::RtcFactory> rtc_factory() const override;
  std::shared_ptr<LocalMedia> local_audio() const override;
  void send(const std::string& peer, PeerAction action) override;
  bool try_send(const std::string& peer, PeerAction action) override;
  std::optional<ModuleBytes> send_file_frame(const std::string& peer, ModuleBytes frame) override;
  void renegotiate(const std::string& peer) override;

 private:
  // The peer's entry unless it is unknown or closing.
  PeerEntry* live(const std::string& peer) const;

  EngineSession& s_;
};

}  // namespace qev::engine::impl
