/*
 * Drives an OutgoingFile through offer, accept, queued bytes, finish, cancel and timeout, and
 * checks both the messages it hands back for the peers and the state it keeps per recipient. The
 * caller supplies every event and, where time matters, the current time, so the deadlines are
 * tested without waiting. A refused event returns false or no message.
 */
#include "qev/files/outgoing.hpp"

#include <gtest/gtest.h>

#include "test_time.hpp"

namespace qev::files {
namespace {

using test::kSec;
const proto::Uuid kTid = [] { proto::Uuid u; u.bytes[0] = 9; return u; }();
const crypto::Digest kSha = [] { crypto::Digest d{}; d[0] = 1; return d; }();

// The messages are copied out of the result before its value is moved away; the other order would
// read a moved-from pair. The size limit is 1000 and the clock starts at 0.
OutgoingFile make(std::vector<Recipient> to, std::vector<PeerMessage>* sent = nullptr, std::uint64_t size = 100) {
  auto r = OutgoingFile::create(kTid, "a.txt", size, kSha, to, 1000, 0);
  EXPECT_TRUE(r.ok());
  if (sent) *sent = r->second;
  return std::move(r).value().first;
}
PeerMessage cancel(const std::string& p, std::optional<CancelReason> r) {
  return {p, {proto::FileCancel{kTid, CancelBy::Sender, r}}};
}

TEST(OutgoingFile, OfferChecksAndRecipients) {
  EXPECT_EQ(OutgoingFile::create(kTid, "a", 0, kSha, {{"p", 10}}, 10, 0).error(), OfferError::Empty);
  // The size is held against the limit given after the recipients: 11 is over 10.
  EXPECT_EQ(OutgoingFile::create(kTid, "a", 11, kSha, {{"p", 10}}, 10, 0).error(), OfferError::TooLarge);
  EXPECT_EQ(OutgoingFile::create(kTid, "a", 5, kSha, {}, 10, 0).error(), OfferError::NoRecipients);

  std::vector<PeerMessage> sent;
  // q takes at most 50 bytes, so a file of 100 is declined at once and q gets no offer. The second
  // p is dropped; had its limit of 1 counted, p would be declined too.
  OutgoingFile f = make({{"p", 1000}, {"q", 50}, {"p", 1}}, &sent);
  EXPECT_EQ(f.records().size(), 2u);
  EXPECT_EQ(sent, (std::vector<PeerMessage>{{"p", {proto::FileOffer{kTid, "a.txt", 100}}}}));
  EXPECT_EQ(f.record("q")->state.kind, StateKind::Declined);
  EXPECT_EQ(f.summary().declined, 1u);
}

TEST(OutgoingFile, RunsToDoneAndSummarises) {
  OutgoingFile f = make({{"p", 1000}, {"q", 1000}});
  EXPECT_TRUE(f.on_accept("p", 1));
  EXPECT_TRUE(f.on_accept("q", 1));
  EXPECT_FALSE(f.finish("p").has_value());  // nothing queued yet
  EXPECT_EQ(f.ignored(), 1u);
  EXPECT_TRUE(f.on_bytes_queued("p", 70, 2));
  // The count stops at the file size: 70 + 70 gives 100, not 140.
  EXPECT_TRUE(f.on_bytes_queued("p", 70, 3));
  EXPECT_EQ(f.record("p")->queued, 100u);
  EXPECT_TRUE(f.on_bytes_queued("q", 40, 3));
  EXPECT_EQ(f.finish("p"), (PeerMessage{"p", {proto::FileDone{kTid, kSha}}}));
  OutgoingSummary s = f.summary();
  EXPECT_EQ(s.phase, OutgoingPhase::Running);
  // Only q's 40 bytes count here, as p is already done.
  EXPECT_EQ(s.bytes, 40u);
  EXPECT_EQ(s.done, 1u);

  EXPECT_FALSE(f.on_peer_left("p"));  // done stays done, nothing counted
  EXPECT_EQ(f.ignored(), 1u);
  EXPECT_FALSE(f.on_cancel("p", CancelBy::Receiver, CancelReason::User));
  // After done, a receiver's plain cancel is refused, but its report of an invalid file still
  // turns the record into a failure.
  EXPECT_TRUE(f.on_cancel("p", CancelBy::Receiver, CancelReason::Invalid));
  EXPECT_EQ(f.record("p")->state.failure.kind, FailureKind::PeerInvalid);
  // A cancel in the sender's name is not accepted as coming from a peer.
  EXPECT_FALSE(f.on_cancel("q", CancelBy::Sender, std::nullopt));
  EXPECT_EQ(f.fail("q", TransferState{StateKind::Failed, {}, {}, {FailureKind::Unreadable, 0, 0, 0, false, {}, {}}}),
            cancel("q", std::nullopt));
  EXPECT_EQ(f.summary().phase, OutgoingPhase::Ended);
}

TEST(OutgoingFile, SweepAndCancelAll) {
  OutgoingFile f = make({{"p", 1000}, {"q", 1000}, {"r", 1000}});
  EXPECT_TRUE(f.on_accept("q", 50 * kSec));
  EXPECT_TRUE(f.sweep(60 * kSec - 1).empty());
  // p and r have not answered 60 s after the offer at 0. q accepted at 50 s, so only 10 s have
  // passed for it.
  EXPECT_EQ(f.sweep(60 * kSec), (std::vector{cancel("p", CancelReason::Expired), cancel("r", CancelReason::Expired)}));
  OutgoingFile g = make({{"p", 1000}, {"q", 1000}});
  EXPECT_TRUE(g.on_accept("q", 10 * kSec));
  // q accepted at 10 s and queued nothing for 30 s; p's offer, 40 s old, may still wait.
  EXPECT_EQ(g.sweep(40 * kSec), (std::vector{cancel("q", CancelReason::Stalled)}));
  OutgoingFile h = make({{"p", 1000}, {"q", 1000}});
  EXPECT_TRUE(h.on_decline("q", DeclineReason::Busy));
  // q has already declined, so only p is told.
  EXPECT_EQ(h.cancel_all(), (std::vector{cancel("p", CancelReason::User)}));
  EXPECT_EQ(h.summary().phase, OutgoingPhase::CancelledBySender);
}

}  // namespace
}  // namespace qev::files
