/*
 * Applies application commands to the session's own state and carries each result to the local
 * media, the linked peers and the signaling client. Two outward paths leave here: the speaking
 * status goes to peers as control messages, while name, mute, camera and identity are sealed into
 * one participant and given to the signaling client. Both read the session's fields, so a handler
 * stores the new value before it calls them. Commands not matched here go on to the peer-facing
 * handler, and only leaving ends the session.
 */
#include "qev/core/ids.hpp"
#include "qev/engine/presence.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

Step EngineSession::handle_command(EngineCommand command) {
  const std::string form = debug_text(command);
  QEV_DEBUG(kTarget).text("cmd", form).msg("command");
  const SessionTime t = now();
  LocalMedia& media = *context_->local_media;

  // Mute, camera and speaking commands are dropped silently in a contact chat, while share and
  // annotation commands are answered with a refusal event. A share begin gets two events: its own
  // refusal carrying the begin value, then the general one.
  if (context_->contact_chat) {
    if (std::holds_alternative<cmd::SetMuted>(command) || std::holds_alternative<cmd::SetCamera>(command) ||
        std::holds_alternative<cmd::LocalSpeaking>(command))
      return std::nullopt;
    const bool share = std::holds_alternative<cmd::Share>(command);
    if (share || std::holds_alternative<cmd::Annotation>(command)) {
      if (share)
        if (auto* begin = std::get_if<share::Begin>(&std::get<cmd::Share>(command).command))
          push_event(ev::Share{std::make_shared<const share::BeginRefused>(begin->value)});
      const CommandArea area = share ? CommandArea::Share : CommandArea::Annotation;
      QEV_DEBUG(kTarget).text("kind", text(area)).msg("command refused in a contact chat");
      push_event(ev::CommandRefused{area});
      return std::nullopt;
    }
  }

  if (auto* c = std::get_if<cmd::SetMuted>(&command)) {
    own_muted_ = c->muted;
    media.set_muted(c->muted);
    local_status_.muted = c->muted;
    broadcast_local_status(local_status_.pack(identity_.participant_id, t));
    queue_presence();
    dirty_ = true;
  } else if (auto* c = std::get_if<cmd::SetCustomizing>(&command)) {
    media.set_customizing(c->customizing);
    if (!c->customizing) resync_camera_senders();
    local_status_.customizing = c->customizing;
    broadcast_local_status(local_status_.pack(identity_.participant_id, t));
    dirty_ = true;
  } else if (auto* c = std::get_if<cmd::SetCamera>(&command)) {
    // The change count is read back right after the switch, so it passes the generation check in
    // set_camera_state unless the gate has changed again in between.
    if (media.camera_gate.set_enabled(media.camera_track.get(), c->on))
      set_camera_state(media.camera_gate.flags().changes);
  } else if (auto* c = std::get_if<cmd::CameraChanged>(&command)) {
    // The end of a hold leaves the presence alone: the camera stayed on.
    if (c->hold_released) {
      if (!media.camera_gate.flags().closed) resync_camera_senders();
    } else {
      set_camera_state(c->generation);
    }
  } else if (auto* c = std::get_if<cmd::LocalSpeaking>(&command)) {
    local_status_.speaking = c->speaking;
    broadcast_local_status(local_status_.pack(identity_.participant_id, t));
  } else if (std::holds_alternative<cmd::RetrySignaling>(command)) {
    retry_signaling();
  } else if (std::holds_alternative<cmd::NetworkChanged>(command)) {
    if (auto client = context_->signaling_client()) client->network_changed();
  } else if (std::holds_alternative<cmd::Leave>(command)) {
    // An open consent round, the own or a peer's, is published as ended first.
    recording_.leave(consent_peers_);
    take_round_outputs();
    return CallEnd::left();
  } else if (auto* c = std::get_if<cmd::SetDisplayName>(&command)) {
    own_name_ = core::normalize_display_name(c->name);
    queue_presence();
    dirty_ = true;
  } else if (auto* c = std::get_if<cmd::RememberContact>(&command)) {
    std::string name = core::normalize_display_name(c->name);
    // An id already in the book has its name replaced, so remembering it twice leaves one entry.
    auto it = std::find_if(contact_book_.begin(), contact_book_.end(),
                           [&](const auto& entry) { return entry.first == c->id; });
    if (it != contact_book_.end())
      it->second = std::move(name);
    else
      contact_book_.emplace_back(c->id, std::move(name));
    dirty_ = true;
  } else {
    handle_peer_command(command);
  }
  return std::nullopt;
}

void EngineSession::broadcast_local_status(LocalStatus::Packed packed) {
  // Status 2 means the effective flag did not change, so peers are told nothing. Muting while
  // speaking turns the flag from true to false: status 0, and peers receive Speaking{false}.
  if (packed.status == 2) {
    if (packed.raw || packed.count_changed) dirty_ = true;
    return;
  }
  for (auto& [id, peer] : peers_) {
    // A peer skipped here gets no later copy from this loop; its Resync message is answered with
    // the current flag.
    if (peer.link_gone || !peer.ctl_open || !peer.link) continue;
    peer.link->post(peer_cmd::SendControlMessage{proto::CtlMessage{proto::Speaking{packed.status == 1}}});
  }
  dirty_ = true;
}

void EngineSession::set_camera_state(std::uint64_t generation) {
  const auto flags = context_->local_media->camera_gate.flags();
  // A notice that waited in the queue may be outdated: one carrying generation 4 is ignored once
  // the gate counts 5.
  if (flags.changes != generation || flags.closed) return;
  // Switching off and on again before the notice is handled ends at the announced state, so no
  // presence is sent.
  if (flags.live == own_camera_) return;
  own_camera_ = flags.live;
  resync_camera_senders();
  queue_presence();
  dirty_ = true;
}

void EngineSession::resync_camera_senders() {
  for (auto& [id, peer] : peers_)
    if (peer.link) peer.link->post(peer_cmd::ResyncCameraSender{});
}

void EngineSession::queue_presence() {
  auto participant =
      build_local_participant(context_->identity_handles, own_name_, own_muted_, own_camera_, identity_.ovidra_identity);
  // The fields keep their new values on failure, so the next successful call announces them too.
  if (!participant) {
    QEV_WARN(kTarget).msg("the local participant could not be sealed");
    return;
  }
  auto client = context_->signaling_client();
  if (!client) return;
  // A closed client or a changed participant id: the next change or the
  // renewed client announces again.
  if (!client->set_participant(*participant)) {
    QEV_DEBUG(kTarget).msg("the presence update could not be queued");
  }
}

}  // namespace qev::engine::impl
