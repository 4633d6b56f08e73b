#include "modules_host.hpp"

#include <algorithm>
#include <memory>

#include "session.hpp"

namespace qev::engine::impl {

namespace {

// A peer whose link ended (or never started) takes no deliveries.
bool closing(const PeerEntry& p) { return p.link_gone || !p.link; }

template <class C>
peer_cmd::Link link_command(C command) {
  return peer_cmd::Link{std::make_shared<session::PeerCommand>(session::PeerCommand{std::move(command)})};
}

bool open_flag(const PeerEntry& p, ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Ctl: return p.ctl_open;
    case ChannelKind::Ptr: return p.ptr_open;
    case ChannelKind::File: return p.file_open;
    case ChannelKind::Control: return p.control_open;
  }
  return false;
}

}  // namespace

PeerEntry* SessionModuleHost::live(const std::string& peer) const {
  auto it = s_.peers_.find(peer);
  if (it == s_.peers_.end() || closing(it->second)) return nullptr;
  return &it->second;
}

session::SessionTime SessionModuleHost::now() const { return s_.now(); }

const std::string& SessionModuleHost::local_id() const { return s_.identity_.participant_id; }

std::vector<std::string> SessionModuleHost::live_peers() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : s_.peers_)
    if (!closing(p)) out.push_back(id);
  return out;
}

std::vector<std::string> SessionModuleHost::ctl_peers() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : s_.peers_)
    if (!closing(p) && p.ctl_open) out.push_back(id);
  return out;
}

bool SessionModuleHost::channel_open(const std::string& peer, ChannelKind kind) const {
  const PeerEntry* p = live(peer);
  return p && open_flag(*p, kind);
}

std::optional<proto::Caps> SessionModuleHost::peer_caps(const std::string& peer) const {
  auto it = s_.peers_.find(peer);
  if (it == s_.peers_.end()) return std::nullopt;
  return it->second.hello;
}

bool SessionModuleHost::control_allowed() const { return s_.context_->local_hello.caps.control; }

std::optional<std::string> SessionModuleHost::display_name(const std::string& peer) const {
  auto it = s_.peers_.find(peer);
  const PeerEntry* p = it == s_.peers_.end() ? nullptr : &it->second;
  // Participant ids derive from the identity key: a verified peer is the contact saved under its id.
  if (p && p->description_verified) {
    auto c = std::find_if(s_.contact_book_.begin(), s_.contact_book_.end(),
                          [&](const auto& entry) { return entry.first == peer; });
    if (c != s_.contact_book_.end()) return c->second;
  }
  for (const auto& e : s_.roster_.entries())
    if (e.id == peer) return e.display_name;
  if (p && !p->display_name.empty()) return p->display_name;
  return std::nullopt;
}

std::shared_ptr<rtc::RtcPeer> SessionModuleHost::peer_connection(const std::string& peer) const {
  auto it = s_.peers_.find(peer);
  if (it == s_.peers_.end() || !it->second.link) return nullptr;
  return it->second.link->connection();
}

std::shared_ptr<rtc::RtcFactory> SessionModuleHost::rtc_factory() const { return s_.context_->factory; }

std::shared_ptr<LocalMedia> SessionModuleHost::local_audio() const { return s_.context_->local_media; }

void SessionModuleHost::send(const std::string& peer, PeerAction action) {
  PeerEntry* p = live(peer);
  if (!p) return;
  PeerLink& link = *p->link;
  if (auto* a = std::get_if<module_action::Ctl>(&action)) {
    if (const auto* revoked = std::get_if<proto::ControlRevoked>(&a->message.body)) {
      link.post(link_command(session::PeerCommand::RevokeControl{revoked->shareId, p->epoch, revoked->generation}));
      return;
    }
    link.post(peer_cmd::SendControlMessage{std::move(a->message)});
  } else if (auto* a = std::get_if<module_action::Link>(&action)) {
    link.post(std::move(a->command));
  } else if (auto* a = std::get_if<module_action::Data>(&action)) {
    link.post(link_command(session::PeerCommand::SendData{std::move(a->bytes), a->kind}));
  }
  // Input needs try_send: dropped here.
}

bool SessionModuleHost::try_send(const std::string& peer, PeerAction action) {
  auto* input = std::get_if<module_action::Input>(&action);
  if (!input) {
    send(peer, std::move(action));
    return true;
  }
  PeerEntry* p = live(peer);
  if (!p || !p->control_open) return false;
  return p->link->queue_control_input(std::move(input->frame), input->generation, input->share_id, input->kind);
}

std::optional<ModuleBytes> SessionModuleHost::send_file_frame(const std::string& peer, ModuleBytes frame) {
  PeerEntry* p = live(peer);
  if (!p || !p->file_open) return frame;
  return p->link->send_file_frame(std::move(frame));
}

void SessionModuleHost::renegotiate(const std::string& peer) {
  if (PeerEntry* p = live(peer)) p->link->post(peer_cmd::Renegotiate{});
}

}  // namespace qev::engine::impl
