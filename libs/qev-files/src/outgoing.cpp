/*
 * Tracks one outgoing file and the state of its transfer to each recipient. Creating it yields a
 * record per distinct peer plus the offers to send; replies from peers, queued bytes and timeouts
 * then move single records on. The code sends nothing itself: methods that need to tell a peer
 * something return the message, and the caller must deliver it. Times are passed in by the caller
 * and must come from one clock. Messages that do not fit a record's state are counted and logged
 * without changing it.
 */
#include "qev/files/outgoing.hpp"

#include <algorithm>

#include "qev/log/log.hpp"

namespace qev::files {

namespace ts = tavro::support;

std::string text(OfferError e) {
  switch (e) {
    case OfferError::Empty: return "the file is empty";
    case OfferError::TooLarge: return "the file is larger than allowed";
    case OfferError::NoRecipients: return "nobody to send the file to";
  }
  return "unknown offer error";
}

// Checks the file before the recipients, so an empty file is reported as Empty even with nobody to
// send to. The returned message list may be empty although the call succeeds, namely when each
// recipient's limit is too small.
ts::Result<std::pair<OutgoingFile, std::vector<PeerMessage>>, OfferError> OutgoingFile::create(
    const proto::Uuid& tid, std::string name, std::uint64_t size, const crypto::Digest& sha256,
    const std::vector<Recipient>& recipients, std::uint64_t local_max, std::uint64_t now) {
  if (size == 0) return ts::err(OfferError::Empty);
  if (size > local_max) return ts::err(OfferError::TooLarge);
  if (recipients.empty()) return ts::err(OfferError::NoRecipients);
  OutgoingFile file;
  file.tid_ = tid;
  file.name_ = std::move(name);
  file.size_ = size;
  file.sha256_ = sha256;
  std::vector<PeerMessage> messages;
  for (const Recipient& r : recipients) {
    // A peer listed twice keeps its first record and gets one offer; the limit in the later entry
    // is not looked at.
    if (file.find(r.peer) != nullptr) continue;
    SenderRecord rec{r.peer, {}, 0, now, now};
    // The peer is recorded as declined at once and gets no offer. With a size of 500, a peer limit
    // of 300 gives Declined while a limit of 500 still gets the offer.
    if (size > std::min(r.max_size, local_max)) {
      rec.state = TransferState{StateKind::Declined, DeclineReason::Size, {}, {}};
    } else {
      messages.push_back({r.peer, {proto::FileOffer{tid, file.name_, size}}});
    }
    file.records_.push_back(std::move(rec));
  }
  return std::pair{std::move(file), std::move(messages)};
}

// Returns a pointer into records_, or null for an unknown peer. Growing the vector would
// invalidate it, which among these methods happens in create alone.
SenderRecord* OutgoingFile::find(const std::string& peer) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const SenderRecord& r) { return r.peer == peer; });
  return it == records_.end() ? nullptr : &*it;
}

const SenderRecord* OutgoingFile::record(const std::string& peer) const {
  // The cast lets both versions share one search; find changes nothing itself, so a const object
  // stays untouched.
  return const_cast<OutgoingFile*>(this)->find(peer);
}

void OutgoingFile::ignore(const char* why) {
  ++ignored_;
  QEV_DEBUG("qev_files::transfer").text("why", why).msg("qev-files: sender message ignored");
}

PeerMessage OutgoingFile::cancel_to(const std::string& peer, std::optional<CancelReason> reason) const {
  return {peer, {proto::FileCancel{tid_, CancelBy::Sender, reason}}};
}

bool OutgoingFile::on_accept(const std::string& peer, std::uint64_t now) {
  SenderRecord* r = find(peer);
  if (r == nullptr) { ignore("accept from a peer that was not offered"); return false; }
  if (r->state.kind != StateKind::Offered) { ignore("accept for a record that is not waiting"); return false; }
  r->state = TransferState{StateKind::Accepted, {}, {}, {}};
  // Restarts the stall clock, which so far held the time of the offer; without it a late accept
  // could count as stalled in the next sweep.
  r->last_progress = now;
  return true;
}

bool OutgoingFile::on_decline(const std::string& peer, DeclineReason reason) {
  SenderRecord* r = find(peer);
  if (r == nullptr) { ignore("decline from a peer that was not offered"); return false; }
  if (r->state.kind != StateKind::Offered) { ignore("decline for a record that is not waiting"); return false; }
  r->state = TransferState{StateKind::Declined, reason, {}, {}};
  return true;
}

// Maps the receiver's reason to a final state: Expired to Expired, Stalled and Invalid to Failed
// with the matching kind, and anything else, a missing reason included, to Cancelled by the
// receiver.
bool OutgoingFile::on_cancel(const std::string& peer, CancelBy by, std::optional<CancelReason> reason) {
  if (by == CancelBy::Sender) { ignore("a peer cancelled as the sender"); return false; }
  SenderRecord* r = find(peer);
  if (r == nullptr) { ignore("cancel from a peer that was not offered"); return false; }
  TransferState to{StateKind::Cancelled, {}, CancelBy::Receiver, {}};
  TransferFailure f{};
  if (reason == CancelReason::Expired) {
    to = TransferState{StateKind::Expired, {}, {}, {}};
  } else if (reason == CancelReason::Stalled) {
    f.kind = FailureKind::Stalled;
    to = TransferState{StateKind::Failed, {}, {}, f};
  } else if (reason == CancelReason::Invalid) {
    f.kind = FailureKind::PeerInvalid;
    to = TransferState{StateKind::Failed, {}, {}, f};
  }
  // A receiver that found the finished file bad may still say so.
  bool done_but_invalid = reason == CancelReason::Invalid && r->state.kind == StateKind::Done;
  if (!r->state.open() && !done_but_invalid) { ignore("cancel for a record that is final"); return false; }
  r->state = to;
  return true;
}

bool OutgoingFile::on_peer_left(const std::string& peer) {
  SenderRecord* r = find(peer);
  if (r == nullptr) { ignore("a peer left that was not offered"); return false; }
  // Not counted as ignored: a peer leaving after its transfer has ended is ordinary.
  if (!r->state.open()) return false;
  r->state = TransferState{StateKind::PeerLeft, {}, {}, {}};
  return true;
}

bool OutgoingFile::on_bytes_queued(const std::string& peer, std::uint64_t count, std::uint64_t now) {
  SenderRecord* r = find(peer);
  if (r == nullptr || !r->state.running()) { ignore("bytes for a record that is not receiving"); return false; }
  // Capped at the file size: with size 100 and 90 queued, another 20 gives 100. A plain sum could
  // wrap, and finish compares for equality.
  r->queued = std::min(size_, saturating_add(r->queued, count));
  r->state = TransferState{StateKind::Transferring, {}, {}, {}};
  r->last_progress = now;
  return true;
}

// Hands out file.done once per record, since the state becomes Done and a second call no longer
// finds it running. The digest travels here and is not part of the offer.
std::optional<PeerMessage> OutgoingFile::finish(const std::string& peer) {
  SenderRecord* r = find(peer);
  if (r == nullptr || !r->state.running() || r->queued != size_) {
    ignore("file.done asked for before the last byte was queued");
    return std::nullopt;
  }
  r->state = TransferState{StateKind::Done, {}, {}, {}};
  return PeerMessage{peer, {proto::FileDone{tid_, sha256_}}};
}

// Ends a running transfer with the state the caller chose. The peer is told of a cancel without a
// reason, so the cause stays in the local record.
std::optional<PeerMessage> OutgoingFile::fail(const std::string& peer, TransferState state) {
  SenderRecord* r = find(peer);
  if (r == nullptr || !r->state.running()) return std::nullopt;
  r->state = state;
  return cancel_to(peer, std::nullopt);
}

// Needs to be called regularly, as no timer runs here. An offer is timed from when it was made, a
// running transfer from its last progress, and a deadline equal to now has already passed. Each
// expired record changes state, so its cancel is returned only once.
std::vector<PeerMessage> OutgoingFile::sweep(std::uint64_t now) {
  std::vector<PeerMessage> out;
  for (SenderRecord& r : records_) {
    if (r.state.kind == StateKind::Offered && now >= saturating_add(r.offered_at, kOfferTimeoutNs)) {
      r.state = TransferState{StateKind::Expired, {}, {}, {}};
      out.push_back(cancel_to(r.peer, CancelReason::Expired));
    } else if (r.state.running() && now >= saturating_add(r.last_progress, kStallTimeoutNs)) {
      TransferFailure f{};
      f.kind = FailureKind::Stalled;
      r.state = TransferState{StateKind::Failed, {}, {}, f};
      out.push_back(cancel_to(r.peer, CancelReason::Stalled));
    }
  }
  return out;
}

// Records that are already final keep their outcome and their peers get no message.
std::vector<PeerMessage> OutgoingFile::cancel_all() {
  std::vector<PeerMessage> out;
  for (SenderRecord& r : records_) {
    if (!r.state.open()) continue;
    r.state = TransferState{StateKind::Cancelled, {}, CancelBy::Sender, {}};
    out.push_back(cancel_to(r.peer, CancelReason::User));
  }
  return out;
}

OutgoingSummary OutgoingFile::summary() const {
  OutgoingSummary s;
  s.records = records_.size();
  s.size = size_;
  bool cancelled_by_sender = false;
  std::optional<std::uint64_t> least_running;
  for (const SenderRecord& r : records_) {
    switch (r.state.kind) {
      case StateKind::Offered: ++s.offered; break;
      case StateKind::Accepted:
      case StateKind::Transferring:
        ++s.running;
        // The slowest running peer sets the progress: with 400 and 700 bytes queued the result is
        // 400. The UINT64_MAX default lets the first running record win the comparison.
        least_running = std::min(least_running.value_or(UINT64_MAX), r.queued);
        break;
      case StateKind::Done: ++s.done; break;
      case StateKind::Declined: ++s.declined; break;
      case StateKind::Cancelled:
        ++s.cancelled;
        cancelled_by_sender = cancelled_by_sender || r.state.by == CancelBy::Sender;
        break;
      case StateKind::Expired: ++s.expired; break;
      case StateKind::Failed: ++s.failed; break;
      case StateKind::PeerLeft: ++s.left; break;
    }
  }
  // The order is the rule: one running record makes the whole file Running even if others are done
  // or failed, and a single Done outweighs declines and failures once nothing is running or
  // waiting. CancelledBySender needs just one record that the sender cancelled.
  if (s.running > 0) s.phase = OutgoingPhase::Running;
  else if (s.offered > 0) s.phase = OutgoingPhase::Offered;
  else if (s.done > 0) s.phase = OutgoingPhase::Done;
  else if (cancelled_by_sender) s.phase = OutgoingPhase::CancelledBySender;
  else s.phase = OutgoingPhase::Ended;
  s.bytes = least_running ? *least_running : (s.done > 0 ? size_ : 0);
  return s;
}

}  // namespace qev::files
