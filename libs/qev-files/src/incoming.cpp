/*
 * Runs the receiving half of the protocol: peer messages, user choices and the clock move each
 * stored transfer from offered through accepted and transferring to one final state. The methods
 * send nothing themselves; they return a `ReceiverOutcome` with the messages and events the caller
 * must pass on. Transfers that were open end through `end`, which also gives back what `on_offer`
 * reserved, so a final state must not be set on them directly. `order_` keeps the ids in order of
 * arrival beside `transfers_`, and `prune` keeps the two in step.
 */
#include "qev/files/incoming.hpp"

#include <algorithm>

#include "qev/log/log.hpp"
#include "qev/proto/packets.hpp"

namespace qev::files {

namespace {

// Fields that do not belong to the kind get fixed values, because `TransferState` compares them
// all: two expired states built here are equal.
TransferState state_of(StateKind k) { return TransferState{k, {}, {}, {}}; }
TransferState failed(TransferFailure f) { return TransferState{StateKind::Failed, {}, {}, f}; }
TransferFailure simple(FailureKind k) { return TransferFailure{k, 0, 0, 0, false, {}, {}}; }
// Typed as an optional so that it fills the outer optional of `end` and `fail`, which asks for a
// cancel message with this reason.
constexpr std::optional<CancelReason> kInvalid = CancelReason::Invalid;

}  // namespace

// Maps a file error to the failure kept in the state. Kinds without a counterpart, such as
// `NoFreeName`, become an `Io` failure of kind `Other`.
TransferFailure failure_of(const FilesError& e) {
  TransferFailure f = simple(FailureKind::Io);
  switch (e.kind) {
    case FilesErrorKind::Io: f.io = e.io.kind; break;
    case FilesErrorKind::Mismatch:
      f.kind = FailureKind::VerifyFailed;
      f.digest = e.mismatch == MismatchOf::Digest;
      break;
    case FilesErrorKind::Overflow: f.kind = FailureKind::Overflow; break;
    default: f.io = tavro::support::IoErrorKind::Other; break;
  }
  return f;
}

IncomingTransfers::IncomingTransfers(ReceiverConfig config) : config_(std::move(config)) {}

void IncomingTransfers::ignore(const char* why) {
  ++ignored_;
  QEV_DEBUG("qev_files::transfer").text("why", why).msg("qev-files: receiver message ignored");
}

const ReceiverTransfer* IncomingTransfers::find(const Uuid& tid) const {
  auto it = transfers_.find(tid);
  return it == transfers_.end() ? nullptr : &it->second;
}

// `cancel` has two layers: an empty outer one sends nothing, an empty inner one sends a cancel
// without a reason, and a full one sends the reason.
void IncomingTransfers::end(ReceiverTransfer& t, TransferState to, ReceiverOutcome& out,
                            std::optional<std::optional<CancelReason>> cancel) {
  // The first final state stays; ending a transfer again changes nothing and reports nothing.
  if (!t.state.open()) return;
  if (cancel)
    out.messages.push_back({t.sender, {proto::FileCancel{t.tid, CancelBy::Receiver, *cancel}}});
  t.state = to;
  t.part.reset();  // an unfinished staging file removes itself
  // Refused offers reserved nothing, and clearing the flag returns the share only once. With 300
  // bytes reserved, a finished transfer of 100 leaves 200 reserved and adds 100 to `received_`, so
  // it still counts towards the total; a failed one frees the 100.
  if (t.reserved) {
    t.reserved = false;
    auto it = pending_.find(t.sender);
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
    reserved_ = reserved_ >= t.size ? reserved_ - t.size : 0;
    if (to.kind == StateKind::Done) received_ = saturating_add(received_, t.size);
  }
  out.events.push_back({TransferEventKind::Changed, t.tid});
}

void IncomingTransfers::fail(ReceiverTransfer& t, TransferFailure f, ReceiverOutcome& out,
                             std::optional<std::optional<CancelReason>> cancel) {
  end(t, failed(f), out, cancel);
}

// Drops the oldest final transfers until the count fits. Open ones are never dropped, so the map
// may stay above the limit while they run.
void IncomingTransfers::prune() {
  while (transfers_.size() > kMaxKeptTransfers) {
    auto it = std::find_if(order_.begin(), order_.end(), [&](const Uuid& tid) {
      const ReceiverTransfer* t = find(tid);
      return t == nullptr || t->state.final();
    });
    if (it == order_.end()) return;
    // The id is read from `order_`, so the map entry has to go first.
    transfers_.erase(*it);
    order_.erase(it);
  }
}

// Stores a refused offer too, so that it can be listed and its id is recognised. A known id is
// ignored without an answer and leaves the first transfer as it was.
ReceiverOutcome IncomingTransfers::on_offer(const std::string& peer, const Uuid& tid,
                                            std::string_view name, std::uint64_t size,
                                            std::uint64_t now) {
  ReceiverOutcome out;
  if (transfers_.contains(tid)) {
    ignore("an offer with a known transfer id");
    return out;
  }
  ReceiverTransfer t;
  t.tid = tid;
  t.sender = peer;
  t.size = size;
  t.offered_at = t.last_progress = now;
  bool admitted = false;
  // A name that cannot be made usable is answered with a cancel rather than a decline, and the
  // transfer is kept as failed.
  auto safe = sanitize_file_name(name, tid.bytes);
  if (!safe) {
    TransferFailure f = simple(FailureKind::BadName);
    f.name = safe.error();
    t.state = failed(f);
    out.messages.push_back({peer, {proto::FileCancel{tid, CancelBy::Receiver, kInvalid}}});
  } else {
    t.name = std::move(safe).value();
    std::optional<DeclineReason> why;
    auto pending = pending_.find(peer);
    // The first rule that fits gives the reason. A peer's pending count covers its admitted
    // transfers until they end, running ones included. For the total, with a maximum of 100, 40
    // reserved and 30 received, an offer of 30 passes and 31 is declined; the saturating sums keep
    // a huge size from wrapping round to a small one.
    if (size > config_.max_file_size) why = DeclineReason::Size;
    else if (pending != pending_.end() && pending->second >= config_.max_pending_per_peer)
      why = DeclineReason::Limit;
    else if (saturating_add(saturating_add(reserved_, received_), size) > config_.max_total_bytes)
      why = DeclineReason::Limit;
    if (why) {
      t.state = TransferState{StateKind::Declined, *why, {}, {}};
      out.messages.push_back({peer, {proto::FileDecline{tid, *why}}});
    } else {
      admitted = true;
      t.reserved = true;
      ++pending_[peer];
      reserved_ = saturating_add(reserved_, size);
    }
  }
  transfers_.emplace(tid, std::move(t));
  order_.push_back(tid);
  out.events.push_back({admitted ? TransferEventKind::NewOffer : TransferEventKind::Changed, tid});
  // Runs after the insert, so a refused newcomer can itself be dropped when the older ones are all
  // open; an admitted one is open and stays for `accept` below.
  prune();
  // The outcome of `accept` is appended, so the caller sees the new offer before its change of
  // state.
  if (admitted && config_.auto_accept) {
    ReceiverOutcome more = accept(tid, now);
    out.messages.insert(out.messages.end(), more.messages.begin(), more.messages.end());
    out.events.insert(out.events.end(), more.events.begin(), more.events.end());
  }
  return out;
}

// Checks the deadline itself, since `sweep` may not have run yet; an offer that is too old expires
// here and is then ignored as no longer waiting.
ReceiverOutcome IncomingTransfers::accept(const Uuid& tid, std::uint64_t now) {
  ReceiverOutcome out;
  auto it = transfers_.find(tid);
  if (it != transfers_.end() && it->second.state.kind == StateKind::Offered &&
      now >= saturating_add(it->second.offered_at, kOfferTimeoutNs))
    end(it->second, state_of(StateKind::Expired), out);
  if (it == transfers_.end()) {
    ignore("accept for an unknown transfer");
    return out;
  }
  ReceiverTransfer& t = it->second;
  if (t.state.kind != StateKind::Offered) {
    ignore("accept for a transfer that is not waiting");
    return out;
  }
  auto part = PartFile::create(config_.folder, tid.bytes, t.size);
  if (!part) {
    // The decline already tells the sender, so `fail` is given no cancel to send; locally the
    // state is failed, not declined.
    out.messages.push_back({t.sender, {proto::FileDecline{tid, DeclineReason::Busy}}});
    fail(t, failure_of(part.error()), out, std::nullopt);
    return out;
  }
  // From here until `end` or `on_done` the transfer holds a staging file, which `on_frame` and
  // `on_done` rely on when it is running.
  t.part.emplace(std::move(part).value());
  t.state = state_of(StateKind::Accepted);
  // The stall time runs from the acceptance, not from the offer.
  t.last_progress = now;
  out.messages.push_back({t.sender, {proto::FileAccept{tid}}});
  out.events.push_back({TransferEventKind::Changed, tid});
  return out;
}

ReceiverOutcome IncomingTransfers::decline(const Uuid& tid) {
  ReceiverOutcome out;
  auto it = transfers_.find(tid);
  if (it == transfers_.end() || it->second.state.kind != StateKind::Offered) {
    ignore("decline for a transfer that is not waiting");
    return out;
  }
  out.messages.push_back({it->second.sender, {proto::FileDecline{tid, DeclineReason::User}}});
  end(it->second, TransferState{StateKind::Declined, DeclineReason::User, {}, {}}, out);
  return out;
}

ReceiverOutcome IncomingTransfers::cancel(const Uuid& tid) {
  auto it = transfers_.find(tid);
  // An offer still waiting is declined instead, so the sender gets a decline rather than a cancel.
  if (it != transfers_.end() && it->second.state.kind == StateKind::Offered) return decline(tid);
  ReceiverOutcome out;
  if (it == transfers_.end() || !it->second.state.running()) {
    ignore("cancel for a transfer that is not running");
    return out;
  }
  end(it->second, TransferState{StateKind::Cancelled, {}, CancelBy::Receiver, {}}, out,
      std::optional<CancelReason>(CancelReason::User));
  return out;
}

// Messages for a transfer that is unknown, final or another peer's are only counted as ignored, so
// a third peer cannot end it. A broken rule by the true sender fails the transfer and cancels it.
ReceiverOutcome IncomingTransfers::on_frame(const std::string& peer, const Uuid& tid,
                                            std::uint32_t seq, std::span<const std::uint8_t> bytes,
                                            std::uint64_t now) {
  ReceiverOutcome out;
  auto it = transfers_.find(tid);
  if (it == transfers_.end()) { ignore("a frame for an unknown transfer"); return out; }
  ReceiverTransfer& t = it->second;
  if (t.sender != peer) { ignore("a frame from a peer that is not the sender"); return out; }
  // Data before the acceptance breaks the protocol; there is no staging file to take it yet.
  if (t.state.kind == StateKind::Offered) {
    fail(t, simple(FailureKind::Unexpected), out, kInvalid);
    return out;
  }
  if (t.state.final()) { ignore("a frame for a transfer that is final"); return out; }
  if (bytes.empty()) { fail(t, simple(FailureKind::EmptyFrame), out, kInvalid); return out; }
  if (bytes.size() > proto::FILE_CHUNK_LIMIT) {
    fail(t, simple(FailureKind::FrameTooLarge), out, kInvalid);
    return out;
  }
  // Frames must come without gaps or repeats; nothing is buffered or put back in order.
  if (seq != t.next_seq) {
    TransferFailure f = simple(FailureKind::OutOfOrder);
    f.got = seq;
    f.expected = t.next_seq;
    fail(t, f, out, kInvalid);
    return out;
  }
  // `received` never exceeds `size`, so the subtraction cannot wrap. With a size of 10 and 8
  // received, 2 more bytes pass and 3 overflow.
  if (bytes.size() > t.size - t.received) {
    fail(t, simple(FailureKind::Overflow), out, kInvalid);
    return out;
  }
  t.received += bytes.size();
  // Widened before adding, so the number after 4294967295 is 4294967296 and not 0.
  t.next_seq = std::uint64_t{seq} + 1;
  if (auto w = t.part->write(bytes); !w) {
    TransferFailure f = failure_of(w.error());
    // The sender is blamed with `Invalid` only for an overflow; a local disk error cancels without
    // a reason.
    fail(t, f, out, f.kind == FailureKind::Overflow ? kInvalid : std::optional<CancelReason>{});
    return out;
  }
  t.last_progress = now;
  if (t.state.kind == StateKind::Accepted) {
    t.state = state_of(StateKind::Transferring);
    out.events.push_back({TransferEventKind::Changed, tid});
  }
  return out;
}

ReceiverOutcome IncomingTransfers::on_done(const std::string& peer, const Uuid& tid,
                                           const crypto::Digest& sha256) {
  ReceiverOutcome out;
  auto it = transfers_.find(tid);
  if (it == transfers_.end()) { ignore("file.done for an unknown transfer"); return out; }
  ReceiverTransfer& t = it->second;
  if (t.sender != peer) { ignore("file.done from a peer that is not the sender"); return out; }
  if (t.state.kind == StateKind::Offered) {
    fail(t, simple(FailureKind::Unexpected), out, kInvalid);
    return out;
  }
  if (t.state.final()) { ignore("file.done for a transfer that is final"); return out; }
  // An empty file passes at once with 0 of 0 bytes, straight from accepted and without a frame.
  if (t.received != t.size) {
    TransferFailure f = simple(FailureKind::SizeMismatch);
    f.received = t.received;
    f.expected = t.size;
    fail(t, f, out, kInvalid);
    return out;
  }
  // `finish` uses up the staging file, so it is moved out and the transfer no longer holds one,
  // whatever the result.
  PartFile part = std::move(*t.part);
  t.part.reset();
  auto done = std::move(part).finish(sha256, *t.name, *config_.marks);
  if (!done) {
    TransferFailure f = failure_of(done.error());
    // A wrong size or digest is the sender's fault and goes out as `Invalid`; a local failure
    // carries no reason.
    fail(t, f, out, f.kind == FailureKind::VerifyFailed ? kInvalid : std::optional<CancelReason>{});
    return out;
  }
  t.finished = std::move(done).value();
  end(t, state_of(StateKind::Done), out);
  return out;
}

ReceiverOutcome IncomingTransfers::on_cancel(const std::string& peer, const Uuid& tid, CancelBy by,
                                             std::optional<CancelReason> reason) {
  ReceiverOutcome out;
  // This side is the receiver, so a peer may cancel only as the sender.
  if (by == CancelBy::Receiver) { ignore("a peer cancelled as the receiver"); return out; }
  auto it = transfers_.find(tid);
  if (it == transfers_.end()) { ignore("cancel for an unknown transfer"); return out; }
  ReceiverTransfer& t = it->second;
  if (t.sender != peer) { ignore("cancel from a peer that is not the sender"); return out; }
  if (t.state.final()) { ignore("cancel for a transfer that is final"); return out; }
  // Stays as a plain cancel by the sender when the reason is missing or is none of the three
  // below.
  TransferState to{StateKind::Cancelled, {}, CancelBy::Sender, {}};
  if (reason == CancelReason::Expired) to = state_of(StateKind::Expired);
  else if (reason == CancelReason::Stalled) to = failed(simple(FailureKind::Stalled));
  else if (reason == CancelReason::Invalid) to = failed(simple(FailureKind::PeerInvalid));
  end(t, to, out);
  return out;
}

ReceiverOutcome IncomingTransfers::sweep(std::uint64_t now) {
  ReceiverOutcome out;
  // Ids are collected first and ended afterwards, so events for expired offers come before those
  // for stalled transfers.
  std::vector<Uuid> expired, stalled;
  for (const Uuid& tid : order_) {
    const ReceiverTransfer* t = find(tid);
    if (t == nullptr) continue;
    // An offer made at 5 s expires at 65 s; a transfer whose last frame came at 70 s stalls at 100
    // s. The exact moment already counts.
    if (t->state.kind == StateKind::Offered && now >= saturating_add(t->offered_at, kOfferTimeoutNs))
      expired.push_back(tid);
    else if (t->state.running() && now >= saturating_add(t->last_progress, kStallTimeoutNs))
      stalled.push_back(tid);
  }
  for (const Uuid& tid : expired) end(transfers_.at(tid), state_of(StateKind::Expired), out);
  for (const Uuid& tid : stalled)
    fail(transfers_.at(tid), simple(FailureKind::Stalled), out,
         std::optional<CancelReason>(CancelReason::Stalled));
  return out;
}

// Transfers of this peer that are final already keep their state, as `end` passes over them.
ReceiverOutcome IncomingTransfers::on_peer_gone(const std::string& peer) {
  ReceiverOutcome out;
  for (const Uuid& tid : order_) {
    auto it = transfers_.find(tid);
    if (it != transfers_.end() && it->second.sender == peer)
      end(it->second, state_of(StateKind::PeerLeft), out);
  }
  return out;
}

// Uses the same sums as `sweep`, so calling that at the returned time finds something to end.
// Empty when no transfer is open.
std::optional<std::uint64_t> IncomingTransfers::next_deadline() const {
  std::optional<std::uint64_t> best;
  for (const auto& [tid, t] : transfers_) {
    std::optional<std::uint64_t> at;
    if (t.state.kind == StateKind::Offered) at = saturating_add(t.offered_at, kOfferTimeoutNs);
    else if (t.state.running()) at = saturating_add(t.last_progress, kStallTimeoutNs);
    if (at && (!best || *at < *best)) best = at;
  }
  return best;
}

// Oldest first. The pointers lead to the stored transfers, and `on_offer` may erase some through
// `prune`, so do not keep them across it.
std::vector<const ReceiverTransfer*> IncomingTransfers::list() const {
  std::vector<const ReceiverTransfer*> out;
  for (const Uuid& tid : order_)
    if (const ReceiverTransfer* t = find(tid)) out.push_back(t);
  return out;
}

}  // namespace qev::files
