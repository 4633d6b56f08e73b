// The reports of the peer workers: reports of an earlier link or connection
// are dropped, the others move the peer's entry; and the two ways the session
// itself ends a peer, a fault close and a changed contact key.
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// Stops at the maximum instead of wrapping to 0, so a counter never returns to a value it had
// before.
void raise(std::uint64_t& n) {
  if (n != UINT64_MAX) ++n;
}

// Only closing reports still apply to a peer whose worker has ended.
bool applies_after_close(const PeerEventKind& kind) {
  // Closed finishes the clean-up of an entry that close_peer_for_fault has already marked as gone,
  // and a closing channel still has to end what hangs on it.
  if (std::holds_alternative<peer_ev::Closed>(kind)) return true;
  const auto* c = std::get_if<peer_ev::ChannelState>(&kind);
  return c && !c->open;
}

}  // namespace

// Runs in three stages: reports that do not belong to the peer's present link and epoch are
// dropped, the visitor applies the report to the entry, and the tail removes a departing peer that
// is no longer healthy and collects what the consent round produced. Handlers may remove the peer
// halfway, so code after such a call has to look the entry up again.
void EngineSession::on_peer_event(PeerEvent event) {
  auto it = peers_.find(event.peer);
  if (it == peers_.end()) return;
  const std::string id = event.peer;
  {
    PeerEntry& p = it->second;
    // With an entry at incarnation 7 and epoch 3, a report from incarnation 6 or epoch 2 is
    // dropped, while epoch 4 of incarnation 7 is taken and moves the entry on.
    if (!p.link || p.link->incarnation() != event.incarnation || event.epoch < p.epoch) return;
    // A newer epoch means a new connection. The gate and the verification belonged to the earlier
    // one and must not count for it, so verified_epoch stays empty until the next Verified report.
    if (event.epoch > p.epoch) {
      p.channel.reset();
      p.verified_epoch.reset();
      raise(p.interruptions);
      p.epoch = event.epoch;
    }
    // Messages dropped here are counted; other late reports vanish without a trace.
    if (p.link_gone && !applies_after_close(event.kind)) {
      if (std::holds_alternative<peer_ev::Message>(event.kind)) (*context_->counters)[4].fetch_add(1);
      return;
    }
  }
  // Searches the map on each call instead of keeping an iterator, because remove_peer erases the
  // entry and would leave the iterator dangling.
  auto peer = [&]() -> PeerEntry* {
    auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : &found->second;
  };
  auto* roster = roster_.find(id);

  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        // The entry surely exists at this point, but p is valid just until a call that can remove
        // the peer. Branches that go on after such calls use peer() again.
        PeerEntry& p = *peer();
        if constexpr (std::is_same_v<T, peer_ev::LinkState>) {
          // Counts the loss of state 1 alone: going from 1 to 3 is an interruption, while 1 to 1
          // or 2 to 3 is not.
          if (p.link_state == 1 && e.state != 1) raise(p.interruptions);
          p.link_state = e.state;
          // Faults from 3 up are cleared by a link that reaches state 1. Those below 3 stay until
          // a Verified report clears them.
          if (e.state == 1 && p.fault >= 3 && p.fault != kNoFault) p.fault = kNoFault;
          modules_peer_notice(PeerNotice{id, notice::LinkState{e.state}});
          if (e.state == 3) {
            abort_recording_consent(RecordingNoticeReason::ConsentUnsupported);
            recording_peer_left(id);
            if (p.departing_since) remove_peer(id);
          } else {
            recording_peer_ready(id);
          }
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::ChannelState>) {
          const bool ctl = e.kind == ChannelKind::Ctl;
          // While the gate kept from an earlier message loads true, an open report for Control is
          // dropped whole: neither the entry nor the modules see it.
          if (e.kind == ChannelKind::Control && e.open && p.channel && p.channel->load()) return;
          if (ctl && !e.open) {
            end_door_request(id);
            end_door_challenge(id);
            recording_peer_left(id);
          }
          PeerEntry* q = peer();
          if (!q) return;
          switch (e.kind) {
            case ChannelKind::Ctl:
              // Tells a channel that was lost from one that has not opened yet. A closing report
              // before any opening leaves it false, one after an opening makes it true, and a
              // repeated one keeps it true. It reads the old ctl_open, so it must come before the
              // next assignment.
              q->ctl_closed = !e.open && (q->ctl_open || q->ctl_closed);
              q->ctl_open = e.open;
              break;
            case ChannelKind::Ptr: q->ptr_open = e.open; break;
            case ChannelKind::File: q->file_open = e.open; break;
            case ChannelKind::Control: q->control_open = e.open; break;
          }
          // The hello and the verified epoch go with the channel, so after a reopening readiness
          // has to be earned again. forget_ovidra drops the identity shown in the roster for the
          // same reason.
          if (ctl && !e.open) {
            q->verified_epoch.reset();
            raise(q->interruptions);
            q->hello.reset();
            forget_ovidra(id);
            abort_recording_consent(RecordingNoticeReason::ConsentUnsupported);
          } else if (ctl) {
            check_ovidra_proof(id);
          }
          modules_peer_notice(PeerNotice{id, notice::ChannelState{e.open, e.kind}});
          if (ctl && e.open) recording_peer_ready(id);
          if (ctl && !e.open) {
            // Comes after the modules' notice, so they hear of the closed channel before they hear
            // that the peer left.
            if (PeerEntry* r = peer(); r && r->departing_since) remove_peer(id);
          }
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::Message>) {
          // Copied before the message is moved into on_channel_data, which takes the whole of e.
          if (e.gate) p.channel = e.gate;
          on_channel_data(id, std::move(e), event.epoch);
        } else if constexpr (std::is_same_v<T, peer_ev::BufferedLow>) {
          modules_peer_notice(PeerNotice{id, notice::BufferedLow{e.kind}});
        } else if constexpr (std::is_same_v<T, peer_ev::FileProgress>) {
          modules_peer_notice(PeerNotice{id, notice::TransferReport{e.transfer, e.amount, e.status}});
        } else if constexpr (std::is_same_v<T, peer_ev::ShareReport>) {
          modules_peer_notice(PeerNotice{id, notice::ShareReport{e.generation, e.share_id}});
        } else if constexpr (std::is_same_v<T, peer_ev::MediaRefresh>) {
          modules_peer_notice(PeerNotice{id, notice::ModuleNotice{}});
        } else if constexpr (std::is_same_v<T, peer_ev::Fault>) {
          p.fault = e.code;
          // Codes below 3 also withdraw the verification. The link is not told to close here,
          // unlike in close_peer_for_fault.
          if (e.code < 3) {
            p.verified_epoch.reset();
            raise(p.interruptions);
          }
          push_event(ev::PeerFault{id, e.code});
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::Reset>) {
          if (roster) roster->note.reset();
          forget_ovidra(id);
          end_door_request(id);
          end_door_challenge(id);
          recording_peer_left(id);
          abort_recording_consent(RecordingNoticeReason::ConsentUnsupported);
          // A reset withdraws the verified description itself, not just its epoch, so linked_hello
          // reports nothing for this peer until Verified comes again.
          if (PeerEntry* q = peer()) {
            q->description_verified = false;
            q->verified_epoch.reset();
            raise(q->unverifications);
          }
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::Verified>) {
          if (roster) roster->note = e.key;
          // Has to be set before check_ovidra_proof below, since linked_hello treats a peer
          // without a verified description as not linked.
          p.description_verified = true;
          p.verified_epoch = event.epoch;
          if (p.fault < 3) p.fault = kNoFault;
          recording_peer_ready(id);
          check_ovidra_proof(id);
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::SelectedPath>) {
          p.link_detail = e.path;
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::RemoteMedia>) {
          push_event(ev::RemoteMedia{std::move(e.media), e.command});
        } else if constexpr (std::is_same_v<T, peer_ev::Quality>) {
          p.quality = e.level;
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, peer_ev::Closed>) {
          end_door_request(id);
          end_door_challenge(id);
          recording_peer_left(id);
          abort_recording_consent(RecordingNoticeReason::ConsentUnsupported);
          // The entry stays in the map with link_gone set. If the participant joins again,
          // peer_joined sees the flag and starts a fresh link.
          if (PeerEntry* q = peer()) {
            q->contact_card.reset();
            q->hello.reset();
            q->link_gone = true;
            q->ctl_open = false;
            q->control_open = false;
          }
          forget_ovidra(id);
          dirty_ = true;
        }
      },
      std::move(event.kind));
  // A departing peer is kept only for its healthy media: once its link is down,
  // degraded, closed or without its Ctl channel, nothing would ever end it.
  if (PeerEntry* q = peer(); q && q->departing_since && !q->healthy()) {
    QEV_INFO(kTarget).text("peer", id).msg("a departing peer lost its healthy media: removing it");
    remove_peer(id, now());
  }
  // The handlers above leave events and dirty marks inside the consent round and the Ovidra
  // exchange; take_round_outputs brings them over before run flushes.
  end_closed_leavers(now());
  take_round_outputs();
}

// Marks the entry as gone at once instead of waiting for the worker's Closed report, and keeps it
// so the fault stays visible. The incarnation is unchanged, so the worker's closing reports are
// still accepted. The PeerFault event is sent even when the map has no such peer.
void EngineSession::close_peer_for_fault(const std::string& id, PeerFault fault) {
  const auto code = static_cast<std::uint8_t>(fault);
  QEV_INFO(kTarget).text("peer", id).u64("fault", code).msg("closing a peer for a fault");
  end_door_request(id);
  end_door_challenge(id);
  recording_peer_left(id);
  abort_recording_consent(RecordingNoticeReason::ConsentUnsupported);
  if (auto it = peers_.find(id); it != peers_.end()) {
    PeerEntry& p = it->second;
    p.contact_card.reset();
    p.fault = code;
    p.link_gone = true;
    p.link_state = 3;
    p.ctl_open = false;
    p.control_open = false;
    if (p.link) p.link->post(peer_cmd::ClosePeerLink{});
  }
  push_event(ev::PeerFault{id, code});
  take_round_outputs();
  dirty_ = true;
}

// The first key seen for a peer is bound to its entry, and later calls must bring the same one.
// True means the key matches the binding; an unknown peer gives false, and a different key gives
// false and closes the peer. The binding is not overwritten by the different key.
bool EngineSession::bind_peer_key(const std::string& id, const std::string& key) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  PeerEntry& p = it->second;
  if (!p.bound_key) {
    p.bound_key = key;
    dirty_ = true;
    return true;
  }
  if (*p.bound_key == key) return true;
  close_peer_for_fault(id, PeerFault::IdentityChanged);
  return false;
}

}  // namespace qev::engine::impl
