// What the link does with each command of the session.
#include "peer_link.hpp"

namespace qev::session::impl {

namespace asio = boost::asio;
using namespace rtc;

// Handles one command to its end, including the actions that follow from it. The result is true
// only for Close; a command that is stale or cannot be carried out gives false like any other.
asio::awaitable<bool> PeerLink::on_command(PeerCommand command) {
  using C = PeerCommand;
  auto& v = command.value;
  if (auto* c = std::get_if<C::RemoteDescription>(&v)) {
    const bool offer = c->record.kind == proto::DescriptionKind::Offer;
    if (PeerActions follow = follow_remote_rebuild(c->record); !follow.empty()) {
      co_await execute(std::move(follow));
      report_remote_verified(c->record);
    } else if (offer && connection_is_dead()) {
      PeerActions rebuild = rebuild_once(now());
      // Empty means rebuild_once() gave up and has already torn down and reported, so the offer
      // has no connection to go to.
      if (rebuild.empty()) co_return false;
      co_await execute(std::move(rebuild));
      report_remote_verified(c->record);
    }
    // Stored only after the actions above, since rebuild() clears remote_description and would
    // discard the very record that caused it.
    remote_description = std::move(c->record);
    {
      PeerActions next = offer ? negotiation.on_remote_offer() : negotiation.on_remote_answer();
      co_await execute(std::move(next));
    }
  } else if (auto* c = std::get_if<C::RemoteCandidate>(&v)) {
    {
      PeerActions next = negotiation.queue_remote_candidate(std::move(c->candidate));
      co_await execute(std::move(next));
    }
  } else if (std::holds_alternative<C::RenegotiationRequested>(v)) {
    {
      PeerActions next = negotiation.on_renegotiation_request();
      co_await execute(std::move(next));
    }
  } else if (auto* c = std::get_if<C::SendCtl>(&v)) {
    // A contact card waits for a verified remote and an open ctl channel; otherwise it is dropped
    // here, not queued.
    if (c->message.kind() != proto::CtlKind::ContactCard || (remote_verified && ctl_open))
      encode_ctl(c->message);
  } else if (auto* c = std::get_if<C::SendCtlUnlessWithdrawn>(&v)) {
    // A command without a withdrawal state counts as withdrawn and is not sent.
    bool withdrawn = true;
    if (c->withdrawn) {
      std::lock_guard lock(c->withdrawn->mu);
      withdrawn = c->withdrawn->withdrawn;
    }
    if (!withdrawn) encode_ctl(c->message);
  } else if (auto* c = std::get_if<C::RevokeControl>(&v)) {
    // The revocation names the connection it was meant for. After a rebuild the number differs,
    // and that connection with its control channel is already gone.
    if (c->incarnation != incarnation) co_return false;
    // If the remote cannot be told, the connection itself is closed, which ends its control
    // channel too. Recovery is then fed a failed ICE state so that it can choose the next step.
    if (!encode_ctl(proto::CtlMessage{proto::ControlRevoked{c->share_id, c->generation}})) {
      teardown();
      report(PeerLinkEvent::HealthChanged{LinkHealth::Failed});
      {
        const SessionTime t = now();
        PeerActions next = apply_recovery(negotiation.recovery.on_ice_state(t, IceState::Failed), t);
        co_await execute(std::move(next));
      }
    }
  } else if (auto* c = std::get_if<C::OpenControlChannel>(&v)) {
    if (c->incarnation != incarnation || control_open || !peer) co_return false;
    if (peer->channel_state(ChannelKind::Control) == DataChannelState::Closed) {
      if (auto opened = peer->open_channel(ChannelKind::Control); opened.ok()) {
        control_open = true;
      } else {
        QEV_WARN(kPeersTarget).text("error", text(opened.error())).msg("control channel could not be opened");
      }
    }
  } else if (auto* c = std::get_if<C::SendData>(&v)) {
    // Ctl traffic goes through encode_ctl() only, and PeerLinkHandle::post() turns File data into
    // SendFileFrame.
    if (c->kind != ChannelKind::Ctl && peer && c->data.size() <= kChannelPayloadLimit)
      static_cast<void>(peer->send(c->kind, c->data, true));
  } else if (auto* c = std::get_if<C::SendFileFrame>(&v)) {
    const auto& frame = c->frame;
    bool sent = false;
    if (auto* budget = c->permit.budget()) {
      std::lock_guard lock(budget->mu);
      if (peer && frame.size() <= kChannelPayloadLimit) sent = peer->send(ChannelKind::File, frame, true).ok();
      // Settled under the same lock as the send, so the bytes pass from in_flight to the channel's
      // buffered amount without send_file_frame() seeing them in both or in neither.
      c->permit.settle_locked();
    }
    // A chunk starts with the byte 1, 16 bytes of transfer id and 4 more bytes, so 21 bytes
    // precede the payload: a frame of 1045 bytes reports a length of 1024. The size test keeps the
    // subtraction from wrapping. A chunk that was not sent is reported as well, with sent false.
    if (frame.size() > 20 && frame[0] == 1) {
      PeerLinkEvent::FileChunkSent chunk;
      std::copy(frame.begin() + 1, frame.begin() + 17, chunk.transfer.begin());
      chunk.length = frame.size() - 21;
      chunk.sent = sent;
      report(chunk);
    }
  } else if (std::holds_alternative<C::NegotiationNeeded>(v)) {
    {
      PeerActions next = negotiation.on_negotiation_needed();
      co_await execute(std::move(next));
    }
  } else if (std::holds_alternative<C::Resync>(v)) {
    if (ctl_open && encode_ctl(proto::CtlMessage{proto::Resync{}})) ctx->counters->resync_sent.fetch_add(1);
  } else if (std::holds_alternative<C::RefreshCameraSender>(v)) {
    if (peer && layout && ctx->local_media) ctx->local_media->apply_camera(*peer, layout->camera);
  } else if (std::holds_alternative<C::Close>(v)) {
    co_return true;
  }
  co_return false;
}

}  // namespace qev::session::impl
