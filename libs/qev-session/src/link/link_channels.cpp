// The data channels of a link: opening and closing, control messages, the
// identity binding and the control-input outbox.
#include <algorithm>

#include "peer_link.hpp"

namespace qev::session::impl {

using namespace rtc;

// Kinds whose newest queued item may be replaced by a later one. Kind 9 coalesces but is not
// droppable, so when it does not fit, its stream is blocked instead of the item being skipped.
static bool coalesces(std::uint8_t kind) { return kind == 0 || kind == 3 || kind == 9; }
static bool droppable(std::uint8_t kind) { return kind == 0 || kind == 3; }

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. Saturating keeps a
// huge total above the limit instead of letting it pass as a small one.
static std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
static std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void PeerLink::on_channel_state(ChannelKind kind, DataChannelState state) {
  const bool open = state == DataChannelState::Open;
  switch (kind) {
    case ChannelKind::Ctl:
      if (open) {
        if (ctl_open) return;
        ctl_open = true;
        // Remembers an opening across teardowns, so that Resync goes out on each opening but the
        // first. connection_is_dead() reads it too.
        const bool before = std::exchange(ctl_opened_before, true);
        if (encode_ctl(proto::CtlMessage{ctx->hello})) ctx->counters->hello_sent.fetch_add(1);
        send_identity_binding();
        if (before && encode_ctl(proto::CtlMessage{proto::Resync{}})) ctx->counters->resync_sent.fetch_add(1);
        report(PeerLinkEvent::ChannelState{true, ChannelKind::Ctl});
      } else {
        if (!ctl_open) return;
        ctl_open = false;
        // The next opening has to send the binding again.
        binding_sent = false;
        report(PeerLinkEvent::ChannelState{false, ChannelKind::Ctl});
      }
      return;
    case ChannelKind::Ptr:
      report(PeerLinkEvent::ChannelState{open, ChannelKind::Ptr});
      return;
    case ChannelKind::File:
      file_open = open;
      report(PeerLinkEvent::ChannelState{open, ChannelKind::File});
      return;
    case ChannelKind::Control:
      if (open) {
        if (peer) {
          // flush_control_input() stops when the buffer is full and counts on the low-water event
          // to be run again.
          if (auto set = peer->set_low_water(ChannelKind::Control, kControlLowWater); !set.ok()) {
            QEV_WARN(kPeersTarget)
                .text("error", text(set.error()))
                .msg("control channel low-water threshold could not be set");
          }
        }
        report(PeerLinkEvent::ChannelState{true, ChannelKind::Control});
      } else {
        std::vector<InputStream> dropped;
        {
          // Taken under the lock but reported after its release, so the sink is not called with
          // the outbox locked.
          std::lock_guard lock(shared->outbox.mu);
          dropped = shared->outbox.drain_locked();
        }
        for (const InputStream& s : dropped) report(PeerLinkEvent::ControlInputDropped{s.generation, s.share_id});
        report(PeerLinkEvent::ChannelState{false, ChannelKind::Control});
      }
      return;
  }
}

// True means the channel took the message. A missing connection, a failed encoding, an oversized
// message and a refused send all give false, and callers rely on that: a revocation that fails
// here ends the connection.
bool PeerLink::encode_ctl(const proto::CtlMessage& message) {
  if (!peer) return false;
  auto encoded = message.encode();
  if (!encoded.ok()) {
    QEV_WARN(kPeersTarget).text("peer", peer_id).text("kind", text(message.kind())).msg("a ctl message could not be encoded");
    return false;
  }
  if (encoded->size() > kChannelPayloadLimit) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded->data());
  return peer->send(ChannelKind::Ctl, {bytes, encoded->size()}, false).ok();
}

void PeerLink::send_identity_binding() {
  if (binding_sent || !ctl_open || !remote_verified || !ctx->signer) return;
  auto binding = ctx->signer->sign_contact_binding(peer_id);
  if (!binding) return;
  // Set only if the send succeeded, so a later call can try again after a failure.
  binding_sent = encode_ctl(proto::CtlMessage{proto::IdentityBind{std::move(*binding)}});
}

// Sends from the front until the queue is empty or the channel is full. An item leaves the queue
// only once it is sent or its stream is blocked, so a full buffer loses nothing.
void PeerLink::flush_control_input() {
  for (;;) {
    std::optional<InputStream> failed;
    {
      std::lock_guard lock(shared->outbox.mu);
      auto& box = shared->outbox;
      if (box.queue.empty()) return;
      // A reference into the queue: its size must be read before pop_front(), and its ids copied
      // before block_locked() erases it.
      const ControlInputItem& item = box.queue.front();
      if (peer) {
        auto amount = peer->buffered_amount(ChannelKind::Control);
        if (amount.ok()) {
          if (add_sat(*amount, item.frame.size()) > kControlOutboxLimit) return;  // low water resumes
          if (peer->send(ChannelKind::Control, item.frame, true).ok()) {
            box.bytes = sub_sat(box.bytes, item.frame.size());
            box.queue.pop_front();
            continue;
          }
        }
      }
      failed = InputStream{item.generation, item.share_id};
      // Removes at least the front item, so the loop always gets further, and other streams still
      // get their turn.
      box.block_locked(*failed);
    }
    // Further failures of the stream reported last stay silent.
    if (dropped_input_reported != failed) {
      dropped_input_reported = failed;
      report(PeerLinkEvent::ControlInputDropped{failed->generation, failed->share_id});
    }
  }
}

}  // namespace qev::session::impl

namespace qev::session {

using impl::add_sat;
using impl::sub_sat;

// Queues an item, or lets it replace the last one if stream and kind match and the kind coalesces.
// Comparing only with the last item keeps the order between kinds. With 90 bytes queued, 10 of
// them in the last frame, a replacement of 15 gives 90 - 10 + 15 = 95. False means the stream is
// blocked; true can also mean a droppable item was skipped. The caller holds the outbox mutex.
bool ControlInputOutbox::offer_locked(ControlInputItem item) {
  const InputStream stream{item.generation, item.share_id};
  if (blocked == stream) return false;
  std::uint64_t total = 0;
  if (!queue.empty() && queue.back().generation == item.generation && queue.back().share_id == item.share_id &&
      queue.back().kind == item.kind && impl::coalesces(item.kind)) {
    total = add_sat(sub_sat(bytes, queue.back().frame.size()), item.frame.size());
    if (total <= kControlOutboxLimit) {
      queue.back() = std::move(item);
      bytes = total;
      return true;
    }
  } else {
    total = add_sat(bytes, item.frame.size());
    if (total <= kControlOutboxLimit) {
      queue.push_back(std::move(item));
      bytes = total;
      return true;
    }
  }
  if (impl::droppable(item.kind)) return true;  // only the newest position matters
  block_locked(stream);
  return false;
}

// Removes what is left of the stream, because later items must not be delivered once an earlier
// one is lost. The byte count is then summed afresh from the survivors.
void ControlInputOutbox::block_locked(InputStream stream) {
  std::erase_if(queue, [&](const ControlInputItem& i) { return i.generation == stream.generation && i.share_id == stream.share_id; });
  bytes = 0;
  for (const auto& i : queue) bytes = add_sat(bytes, i.frame.size());
  blocked = stream;
}

// Names each stream once, in the order of its first queued item, so callers can report one drop
// per stream. An empty queue leaves the blocked mark as it was.
std::vector<InputStream> ControlInputOutbox::drain_locked() {
  std::vector<InputStream> streams;
  for (const auto& i : queue) {
    const InputStream s{i.generation, i.share_id};
    if (std::find(streams.begin(), streams.end(), s) == streams.end()) streams.push_back(s);
  }
  queue.clear();
  bytes = 0;
  if (!streams.empty()) blocked = streams.back();
  return streams;
}

}  // namespace qev::session
