/*
 * Drives IncomingTransfers by hand through offers, answers, frames, endings and timeouts. Times
 * are passed in as plain numbers, so a timeout is tested without waiting. Calls return the
 * messages for the peer and the events for the user; the tests compare these with the stored
 * state, the reserved bytes and the entries in the folder. The fixture gives each test its own
 * folder and small limits, which a test may raise before it builds its IncomingTransfers.
 */
#include "qev/files/incoming.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "test_time.hpp"

namespace qev::files {
namespace {

namespace fs = std::filesystem;
using test::kSec;

// Reports success without touching the file, so that finishing a transfer can't fail on marking
// it.
class CountingMarks final : public FileMarks {
 public:
  tavro::support::Result<void, IoError> mark_downloaded(const fs::path&) override { return tavro::support::Ok{}; }
};

Uuid tid(std::uint8_t n) { Uuid u; u.bytes[15] = n; return u; }
// The span only points into s. A temporary string is fine as an argument, since it lives until the
// end of the full call expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
PeerMessage decline_msg(const std::string& peer, std::uint8_t n, DeclineReason r) {
  return {peer, {proto::FileDecline{tid(n), r}}};
}
PeerMessage cancel_msg(const std::string& peer, std::uint8_t n, std::optional<CancelReason> r) {
  return {peer, {proto::FileCancel{tid(n), CancelBy::Receiver, r}}};
}

struct IncomingTest : ::testing::Test {
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart; remove_all clears what an
    // aborted run with the same id left behind.
    dir = fs::temp_directory_path() / ("qev-incoming-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    config.folder = dir;
    config.max_file_size = 100;
    config.max_total_bytes = 250;
    config.marks = std::make_shared<CountingMarks>();
  }
  void TearDown() override { fs::remove_all(dir); }
  // Counts unfinished files too, and a folder not yet created as zero.
  std::size_t files() const {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // For known ids only: find gives a null pointer for others, which is dereferenced here.
  StateKind kind(const IncomingTransfers& in, std::uint8_t n) const { return in.find(tid(n))->state.kind; }

  fs::path dir;
  ReceiverConfig config;
};

// Declined offers reserve nothing: 100 + 10 from p and 100 from q make 210, so 41 more would be
// 251, one above the limit of 250.
TEST_F(IncomingTest, AdmissionFollowsTheLimits) {
  IncomingTransfers in(config);
  EXPECT_TRUE(in.on_offer("p", tid(1), "a", 100, 0).messages.empty());  // exactly the largest size
  auto big = in.on_offer("p", tid(2), "b", 101, 0);
  EXPECT_EQ(big.messages, std::vector{decline_msg("p", 2, DeclineReason::Size)});
  EXPECT_TRUE(in.on_offer("p", tid(3), "c", 10, 0).messages.empty());
  auto third = in.on_offer("p", tid(4), "d", 10, 0);  // two pending from p already
  EXPECT_EQ(third.messages, std::vector{decline_msg("p", 4, DeclineReason::Limit)});
  EXPECT_TRUE(in.on_offer("q", tid(5), "e", 100, 0).messages.empty());  // reserved 210
  auto total = in.on_offer("r", tid(6), "f", 41, 0);
  EXPECT_EQ(total.messages, std::vector{decline_msg("r", 6, DeclineReason::Limit)});
  EXPECT_EQ(in.reserved(), 210u);

  // This offer would now fit by size, but its id was already declined. It is counted and gets no
  // second answer, not even a decline for p's two pending offers.
  auto dup = in.on_offer("p", tid(2), "b", 1, 0);  // known id, even when final
  EXPECT_TRUE(dup.messages.empty());
  EXPECT_EQ(in.ignored(), 1u);

  // A bad name is answered with a cancel, while the limits above are answered with a decline.
  auto bad = in.on_offer("q", tid(7), "../../x", 1, 0);
  EXPECT_EQ(bad.messages, std::vector{cancel_msg("q", 7, CancelReason::Invalid)});
  EXPECT_EQ(in.find(tid(7))->state.failure.kind, FailureKind::BadName);
}

TEST_F(IncomingTest, AReceivedFileIsVerifiedAndPutInPlace) {
  config.auto_accept = true;
  IncomingTransfers in(config);
  // Takes two frames: a full one of 16384 bytes and one with the remaining 3616.
  std::string data(20000, 'x');
  auto offer = in.on_offer("p", tid(1), "notes.txt", data.size(), 0);
  config.max_file_size = 100;
  EXPECT_EQ(offer.messages.size(), 1u);  // declined: 20000 > 100
  config.max_file_size = 50000;
  config.max_total_bytes = 100000;
  IncomingTransfers in2(config);
  offer = in2.on_offer("p", tid(1), "notes.txt", data.size(), 0);
  // With auto_accept the offer call itself returns the accept, and the new offer is reported
  // before its change of state.
  EXPECT_EQ(offer.messages, (std::vector<PeerMessage>{{"p", {proto::FileAccept{tid(1)}}}}));
  EXPECT_EQ(offer.events, (std::vector<TransferEvent>{{TransferEventKind::NewOffer, tid(1)},
                                                      {TransferEventKind::Changed, tid(1)}}));
  EXPECT_TRUE(in2.on_frame("p", tid(1), 0, bytes(data.substr(0, 16384)), kSec).messages.empty());
  // Carries the number expected next. If it were taken despite the wrong peer, p's own frame 1
  // below would be out of order.
  EXPECT_TRUE(in2.on_frame("q", tid(1), 1, bytes("zz"), kSec).messages.empty());  // not the sender
  EXPECT_TRUE(in2.on_frame("p", tid(1), 1, bytes(data.substr(16384)), kSec).messages.empty());
  auto done = in2.on_done("p", tid(1), crypto::sha256(bytes(data)));
  EXPECT_TRUE(done.messages.empty());
  ASSERT_EQ(kind(in2, 1), StateKind::Done);
  EXPECT_EQ(in2.find(tid(1))->finished->final_path, dir / "notes.txt");
  EXPECT_EQ(in2.received(), data.size());
  EXPECT_EQ(in2.reserved(), 0u);
  // One entry means that no partial file is left beside the finished one.
  EXPECT_EQ(files(), 1u);
}

TEST_F(IncomingTest, BadFramesEndTheTransferAndLeaveNothing) {
  struct Case {
    const char* what;
    std::uint32_t seq;
    std::size_t len;
    FailureKind failure;
  };
  // Each case breaks one rule. The last frame has the largest permitted length, but the offer was
  // for 100 bytes, so it fails on the offered size and not on the frame size.
  const Case cases[] = {
      {"empty", 0, 0, FailureKind::EmptyFrame},
      {"too large", 0, 16385, FailureKind::FrameTooLarge},
      {"out of order", 1, 10, FailureKind::OutOfOrder},
      {"past the size", 0, 16384, FailureKind::Overflow},
  };
  config.max_file_size = 20000;
  config.max_total_bytes = 1'000'000;
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    IncomingTransfers in(config);
    ++n;
    (void)in.on_offer("p", tid(n), "f", c.failure == FailureKind::Overflow ? 100 : 20000, 0);
    (void)in.accept(tid(n), 0);
    auto out = in.on_frame("p", tid(n), c.seq, bytes(std::string(c.len, 'a')), 1);
    EXPECT_EQ(out.messages, std::vector{cancel_msg("p", n, CancelReason::Invalid)}) << c.what;
    EXPECT_EQ(in.find(tid(n))->state.failure.kind, c.failure) << c.what;
    EXPECT_EQ(files(), 0u) << c.what;
  }
}

TEST_F(IncomingTest, DoneChecksSizeAndDigest) {
  IncomingTransfers in(config);
  (void)in.on_offer("p", tid(1), "a", 4, 0);
  auto early = in.on_frame("p", tid(1), 0, bytes("ab"), 0);  // before accept
  EXPECT_EQ(early.messages, std::vector{cancel_msg("p", 1, CancelReason::Invalid)});
  EXPECT_EQ(in.find(tid(1))->state.failure.kind, FailureKind::Unexpected);

  (void)in.on_offer("p", tid(2), "b", 4, 0);
  (void)in.accept(tid(2), 0);
  (void)in.on_frame("p", tid(2), 0, bytes("ab"), 0);
  // The digest matches the two bytes that came, so the missing two are the only thing wrong.
  auto short_done = in.on_done("p", tid(2), crypto::sha256(bytes("ab")));
  EXPECT_EQ(short_done.messages, std::vector{cancel_msg("p", 2, CancelReason::Invalid)});
  EXPECT_EQ(in.find(tid(2))->state.failure.kind, FailureKind::SizeMismatch);

  (void)in.on_offer("p", tid(3), "c", 4, 0);
  (void)in.accept(tid(3), 0);
  (void)in.on_frame("p", tid(3), 0, bytes("abcd"), 0);
  // Here the length is right and one byte differs from what the digest covers.
  auto wrong = in.on_done("p", tid(3), crypto::sha256(bytes("abce")));
  EXPECT_EQ(wrong.messages, std::vector{cancel_msg("p", 3, CancelReason::Invalid)});
  EXPECT_EQ(in.find(tid(3))->state.failure, (TransferFailure{FailureKind::VerifyFailed, 0, 0, 0, true, {}, {}}));
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(in.reserved(), 0u);
}

TEST_F(IncomingTest, AnswersTimeoutsAndDepartures) {
  IncomingTransfers in(config);
  (void)in.on_offer("p", tid(1), "a", 4, 0);
  // An offer made at 0 has expired by 60 s. The late accept sends nothing and counts as ignored.
  auto late = in.accept(tid(1), 60 * kSec);
  EXPECT_EQ(kind(in, 1), StateKind::Expired);
  EXPECT_TRUE(late.messages.empty());
  EXPECT_EQ(in.ignored(), 1u);

  (void)in.on_offer("p", tid(2), "b", 4, 0);
  // Before acceptance, the user's cancel goes out as a decline.
  EXPECT_EQ(in.cancel(tid(2)).messages, std::vector{decline_msg("p", 2, DeclineReason::User)});

  (void)in.on_offer("p", tid(3), "c", 4, 100 * kSec);
  (void)in.accept(tid(3), 100 * kSec);
  (void)in.on_offer("q", tid(4), "d", 4, 110 * kSec);
  // The transfer accepted at 100 s stalls after 30 s without a frame. The offer made at 110 s
  // waits until 170 s, so 130 s comes first.
  EXPECT_EQ(in.next_deadline(), 130 * kSec);
  auto swept = in.sweep(130 * kSec);
  EXPECT_EQ(swept.messages, std::vector{cancel_msg("p", 3, CancelReason::Stalled)});
  EXPECT_EQ(in.find(tid(3))->state.failure.kind, FailureKind::Stalled);
  EXPECT_EQ(kind(in, 4), StateKind::Offered);

  // q is the sender of this transfer, so a cancel in the receiver's name has no effect; the offer
  // is still open further down.
  EXPECT_TRUE(in.on_cancel("q", tid(4), CancelBy::Receiver, std::nullopt).events.empty());
  (void)in.on_offer("r", tid(5), "e", 4, 110 * kSec);
  (void)in.accept(tid(5), 110 * kSec);
  // This is the file of the transfer just accepted: the stalled one has already lost its file, and
  // a mere offer has none.
  EXPECT_EQ(files(), 1u);
  (void)in.on_peer_gone("r");
  EXPECT_EQ(kind(in, 5), StateKind::PeerLeft);
  EXPECT_EQ(kind(in, 4), StateKind::Offered);
  EXPECT_EQ(files(), 0u);
  (void)in.on_cancel("q", tid(4), CancelBy::Sender, CancelReason::Invalid);
  EXPECT_EQ(in.find(tid(4))->state.failure.kind, FailureKind::PeerInvalid);
}

TEST_F(IncomingTest, PruningDropsTheOldestFinalTransfer) {
  config.max_pending_per_peer = 1000;
  config.max_total_bytes = 1'000'000;
  IncomingTransfers in(config);
  (void)in.on_offer("p", tid(0), "x", 1000, 0);  // declined: final
  // The 64th of these offers would make 65 entries, so the declined one is dropped to get back to
  // 64.
  for (std::uint8_t n = 1; n <= 64; ++n) (void)in.on_offer("p", tid(n), "x", 1, 0);
  EXPECT_EQ(in.find(tid(0)), nullptr);
  EXPECT_EQ(in.list().size(), 64u);
  (void)in.on_offer("p", tid(65), "x", 1, 0);  // all open: the table grows
  EXPECT_EQ(in.list().size(), 65u);
}

}  // namespace
}  // namespace qev::files
