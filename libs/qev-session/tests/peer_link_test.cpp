// The peer link against a scripted media engine and a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "link_fakes.hpp"
#include "qev/log/capture.hpp"
#include "qev/session/link_quality.hpp"
#include "qev/session/peer_action.hpp"

namespace qev::session::test {
namespace {

using Ev = PeerLinkEvent;

std::string candidate_line(int i) {
  return "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " +
         std::to_string(40000 + i) + " typ host";
}

TEST_F(LinkFixture, OfferIsSignedAndCandidatesWaitForTheVerifiedPeer) {
  start("a", "b");
  auto offers = signaling->of_type(proto::EnvelopeType::Offer);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].sdp, peer().sdp());
  EXPECT_EQ(offers[0].pubkey, "key-of-me");
  EXPECT_EQ(offers[0].sig, "sig(b,0," + std::to_string(peer().sdp().size()) + ")");
  EXPECT_EQ(offers[0].to, "b");

  for (int i = 0; i < 130; ++i) peer().emit(LocalCandidate{{candidate_line(i), "0", 0}});
  peer().emit(LocalCandidate{{"", std::nullopt, 0}});  // end of gathering
  settle();
  EXPECT_TRUE(signaling->of_type(proto::EnvelopeType::Ice).empty());
  EXPECT_EQ(context->counters->candidates_held.load(), 130u);

  connect_as_offerer();
  auto ice = signaling->of_type(proto::EnvelopeType::Ice);
  ASSERT_EQ(ice.size(), 128u);
  EXPECT_EQ(ice.front().candidate->sdp, candidate_line(2));  // the two oldest were lost
  EXPECT_EQ(ice.back().candidate->sdp, candidate_line(129));
  // Verified now: a new candidate leaves at once.
  peer().emit(LocalCandidate{{candidate_line(200), "0", 0}});
  settle();
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Ice).size(), 129u);
}

TEST_F(LinkFixture, RemoteCandidatesWaitForTheirDescriptionAndRefusalsAreCounted) {
  start("a", "b");
  post(PeerCommand::RemoteCandidate{{candidate_line(1) + " ufrag r1", "0", 0}});
  post(PeerCommand::RemoteCandidate{{candidate_line(2) + " ufrag r1 refuse", "0", 0}});
  post(PeerCommand::RemoteCandidate{{candidate_line(3) + " ufrag r1", "0", 0}});
  auto added = [&] {
    return std::count_if(peer().calls.begin(), peer().calls.end(),
                         [](const std::string& c) { return c.starts_with("add_candidate"); });
  };
  EXPECT_EQ(added(), 0);
  log::Capture capture;
  connect_as_offerer();
  EXPECT_EQ(added(), 3);
  EXPECT_EQ(context->counters->refused_candidates.load(), 1u);
  int applied = 0, refused = 0;
  for (const auto& e : capture.events()) {
    applied += e.message == "remote ICE candidate applied";
    refused += e.message == "remote ICE candidate refused";
  }
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(refused, 1);
}

TEST_F(LinkFixture, IceFailureAddsTheRelayByRebuildingOnTheOfferingSide) {
  start("a", "b", /*with_turn=*/true);
  EXPECT_FALSE(peer().config.turn);  // the direct stage first
  peer().emit(IceConnectionChanged{IceConnectionState::Failed});
  settle();
  ASSERT_EQ(factory->made, 2);
  EXPECT_TRUE(peer().config.turn);
  EXPECT_TRUE(factory->peers[0]->closed);
  EXPECT_EQ(reported<Ev::Rebuilt>().size(), 1u);
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Offer).size(), 2u);
  // The next rung waits for the restart spacing, not at once.
  advance(7 * kSecond);
  EXPECT_EQ(factory->made, 2);
}

TEST_F(LinkFixture, PoliteSideOnlyNotesTheRelayStageAndFollowsTheRebuiltOffer) {
  start("b", "a", /*with_turn=*/true);
  post(PeerCommand::RemoteDescription{
      {"a", "key-a", "v=0\r\na=ice-ufrag:r1\r\n", proto::DescriptionKind::Offer}});
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Answer).size(), 1u);
  peer().emit(IceConnectionChanged{IceConnectionState::Failed});
  settle();
  EXPECT_EQ(factory->made, 1);
  // The offerer rebuilt with the relay: new credentials while ours lives.
  post(PeerCommand::RemoteDescription{
      {"a", "key-a", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Offer}});
  ASSERT_EQ(factory->made, 2);
  EXPECT_TRUE(peer().config.turn);
  EXPECT_EQ(reported<Ev::RemoteRestarted>().size(), 1u);
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Answer).size(), 2u);
  // The same credentials again are a plain renegotiation.
  post(PeerCommand::RemoteDescription{
      {"a", "key-a", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Offer}});
  EXPECT_EQ(factory->made, 2);
}

TEST_F(LinkFixture, RelayDeadline) {
  struct Case {
    const char* name;
    IceConnectionState state;
    int made_after;
  };
  for (const Case& c : {Case{"checking adds the relay", IceConnectionState::Checking, 2},
                        Case{"connected clears the deadline", IceConnectionState::Connected, 1}}) {
    SCOPED_TRACE(c.name);
    factory = std::make_shared<FakeFactory>();
    start("a", "b", true);
    peer().ice = c.state;
    peer().emit(IceConnectionChanged{c.state});
    settle();
    advance(7 * kSecond - 1);
    EXPECT_EQ(factory->made, 1);
    advance(1);
    EXPECT_EQ(factory->made, c.made_after);
    handle.reset();
    settle();
  }
}

TEST_F(LinkFixture, OfferTimesOutAfterTheOperationTimeOut) {
  factory->hang_offers = true;
  log::Capture capture;
  start("a", "b");
  advance(10 * kSecond - 1);
  EXPECT_TRUE(reported<Ev::PeerFailed>().empty());
  advance(1);
  auto failed = reported<Ev::PeerFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].code, kFailOfferCreation);
  EXPECT_TRUE(capture.contains_message("creating an offer failed"));
}

TEST_F(LinkFixture, DeadConnectionRebuildsOnceThenGivesUp) {
  start("a", "b");
  connect_as_offerer();
  peer().channels[ChannelKind::Ctl] = DataChannelState::Closed;
  post(PeerCommand::RenegotiationRequested{});
  ASSERT_EQ(factory->made, 2);
  EXPECT_EQ(reported<Ev::Rebuilt>().size(), 1u);
  EXPECT_EQ(reported<Ev::ChannelState>().back().open, false);  // teardown reported Ctl closed

  post(PeerCommand::RemoteDescription{
      {"b", "key-b", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Answer}});
  peer().open(ChannelKind::Ctl);
  settle();
  peer().channels[ChannelKind::Ctl] = DataChannelState::Closed;
  post(PeerCommand::RenegotiationRequested{});
  EXPECT_EQ(factory->made, 2);
  EXPECT_TRUE(peer().closed);
  auto health = reported<Ev::HealthChanged>();
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back().health, LinkHealth::Failed);
  auto failed = reported<Ev::PeerFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].code, kFailLadderExhausted);
}

// The media stack takes only the first STUN server: each new connection of the
// link, rung after rung, starts the list at the next server.
TEST_F(LinkFixture, EachRebuiltConnectionTriesTheNextStunServer) {
  factory = std::make_shared<FakeFactory>();
  auto ctx = make_context("a");
  ctx->ice.stun_urls = {"stun:one.test", "stun:two.test", "stun:three.test"};
  context = ctx;
  handle = spawn_peer_link(io.get_executor(), ctx, "b", 1, [](PeerLinkReport) {});
  settle();
  for (int second = 0; second < 120 && factory->made < 5; ++second) advance(kSecond);
  ASSERT_GE(factory->made, 5);
  const char* first[] = {"stun:one.test", "stun:two.test", "stun:three.test", "stun:one.test",
                         "stun:two.test"};
  for (int i = 0; i < 5; ++i) {
    const auto& urls = factory->peers[i]->config.stun_urls;
    ASSERT_EQ(urls.size(), 3u) << i;
    EXPECT_EQ(urls.front(), first[i]) << "connection " << i;
  }
}

// The session drops the peer's verification when it hears of a rebuild, which
// may be after it verified the description that the new connection applies.
TEST_F(LinkFixture, TheFirstDescriptionAppliedAfterARebuildReportsThePeerVerifiedAgain) {
  start("a", "b");
  connect_as_offerer();
  EXPECT_TRUE(reported<Ev::RemoteRestarted>().empty());  // the first connection owes nothing
  peer().channels[ChannelKind::Ctl] = DataChannelState::Closed;
  post(PeerCommand::RenegotiationRequested{});
  ASSERT_EQ(factory->made, 2);
  EXPECT_TRUE(reported<Ev::RemoteRestarted>().empty());

  post(PeerCommand::RemoteDescription{
      {"b", "key-b", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Answer}});
  auto restarted = reported<Ev::RemoteRestarted>();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(std::string(restarted[0].key.begin(), restarted[0].key.end()), "key-b");
  {
    std::lock_guard lock(mu);
    auto is = [](auto tag) {
      return [](const PeerLinkReport& r) { return std::holds_alternative<decltype(tag)>(r.event.value); };
    };
    EXPECT_LT(std::find_if(reports.begin(), reports.end(), is(Ev::Rebuilt{})),
              std::find_if(reports.begin(), reports.end(), is(Ev::RemoteRestarted{})));
  }
  // Later descriptions of the same connection owe nothing.
  post(PeerCommand::RemoteDescription{
      {"b", "key-b", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Offer}});
  EXPECT_EQ(reported<Ev::RemoteRestarted>().size(), 1u);
}

TEST_F(LinkFixture, ConnectedLinkStartsTheQualityPollAndReportsHealth) {
  start("a", "b");
  connect_as_offerer();
  auto health = reported<Ev::HealthChanged>();
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back().health, LinkHealth::Healthy);
  EXPECT_EQ(reported<Ev::ChannelState>().size(), 1u);  // Ctl open
  // Hello on the first opening; resync only on a later one.
  ASSERT_EQ(peer().sent.size(), 1u);
  EXPECT_NE(peer().sent[0].data.find("\"hello\""), std::string::npos);
  peer().channels[ChannelKind::Ctl] = DataChannelState::Closed;
  peer().emit(ChannelStateChanged{ChannelKind::Ctl, DataChannelState::Closed});
  peer().open(ChannelKind::Ctl);
  settle();
  EXPECT_EQ(context->counters->hello_sent.load(), 2u);
  EXPECT_EQ(context->counters->resync_sent.load(), 1u);
}

// ICE that comes up while the handshake above it never finishes must not
// count as a working link: with no Ctl channel the ladder climbs on both
// sides to its end instead of resting on a connection nothing can use.
TEST_F(LinkFixture, ConnectedIceWithoutTheCtlChannelStillClimbsTheLadder) {
  struct Case {
    const char* own;
    const char* other;
    int fails_at;  // seconds
  };
  // Each connection gives its handshake 12 s from ICE up. The offerer makes a
  // new connection on every rung: 12 s each, 4 rungs, the rebuild, 3 more.
  // The polite side defers the restarts (8 s apart) and only rebuilds.
  for (const auto& [own, other, fails_at] : {Case{"a", "b", 96}, Case{"b", "a", 72}}) {
    SCOPED_TRACE(own);
    factory = std::make_shared<FakeFactory>();
    {
      std::lock_guard lock(mu);
      reports.clear();
    }
    start(own, other);
    int seen = 0;
    int failed_at = -1;
    for (int second = 1; second <= 120 && failed_at < 0; ++second) {
      if (factory->made != seen) {
        seen = factory->made;
        peer().ice = IceConnectionState::Connected;
        peer().emit(IceConnectionChanged{IceConnectionState::Connected});
        peer().emit(ConnectionChanged{PeerConnectionState::Connected});
        settle();
        ASSERT_FALSE(reported<Ev::HealthChanged>().empty());
        EXPECT_EQ(reported<Ev::HealthChanged>().back().health, LinkHealth::Degraded);
      }
      advance(kSecond);
      if (!reported<Ev::PeerFailed>().empty()) failed_at = second;
    }
    EXPECT_EQ(failed_at, fails_at);
    ASSERT_EQ(reported<Ev::PeerFailed>().size(), 1u);
    EXPECT_EQ(reported<Ev::PeerFailed>()[0].code, kFailLadderExhausted);
    EXPECT_EQ(reported<Ev::HealthChanged>().back().health, LinkHealth::Failed);
    handle.reset();
    settle();
  }
}

// A loaded machine takes seconds to make each connection: every new one
// still gets its rung's whole spacing before the next rung replaces it, and
// the ladder ends all the same, later by the time the makings took.
TEST_F(LinkFixture, AConnectionSlowToMakeGetsItsRungsWholeSpacing) {
  struct Case {
    const char* own;
    const char* other;
    int connections;
    Nanos fails_at;
  };
  constexpr Nanos kMaking = 6 * kSecond;
  // The offerer makes a new connection on each of its six restarts and on
  // the rebuild; the polite side only on the rebuild. The ladder's own time is
  // 72 s on both sides.
  for (const auto& [own, other, connections, fails_at] :
       {Case{"a", "b", 8, 72 * kSecond + 8 * kMaking},
        Case{"b", "a", 2, 72 * kSecond + 2 * kMaking}}) {
    SCOPED_TRACE(own);
    factory = std::make_shared<FakeFactory>();
    {
      std::lock_guard lock(mu);
      reports.clear();
    }
    std::vector<std::pair<SessionTime, SessionTime>> makings;  // (begun, made)
    factory->while_making = [&] {
      const SessionTime begun = clock->now();
      clock->advance(kMaking);
      makings.emplace_back(begun, clock->now());
    };
    clock->set(0);
    start(own, other);
    std::optional<SessionTime> failed_at;
    while (!failed_at && clock->now() < 300 * kSecond) {
      advance(kSecond);
      if (!reported<Ev::PeerFailed>().empty()) failed_at = clock->now();
    }
    ASSERT_EQ(makings.size(), static_cast<std::size_t>(connections));
    for (std::size_t i = 1; i < makings.size(); ++i)
      EXPECT_GE(makings[i].first - makings[i - 1].second, kRestartSpacing) << "connection " << i;
    EXPECT_EQ(failed_at, fails_at);
    ASSERT_EQ(reported<Ev::PeerFailed>().size(), 1u);
    EXPECT_EQ(reported<Ev::PeerFailed>()[0].code, kFailLadderExhausted);
    handle.reset();
    settle();
  }
}

// ICE that comes up late still leaves the handshake its grace, and once the
// Ctl channel opens the ladder rests: later deadlines neither rebuild nor
// give up.
TEST_F(LinkFixture, TheCtlChannelOpeningAfterIceMakesTheLinkHealthy) {
  start("a", "b");
  post(PeerCommand::RemoteDescription{
      {"b", "key-b", "v=0\r\na=ice-ufrag:r1\r\n", proto::DescriptionKind::Answer}});
  advance(kRecoveryGrace - kSecond);
  peer().ice = IceConnectionState::Connected;
  peer().emit(IceConnectionChanged{IceConnectionState::Connected});
  settle();
  EXPECT_EQ(reported<Ev::HealthChanged>().back().health, LinkHealth::Degraded);
  advance(kRecoveryGrace - 1);
  EXPECT_EQ(factory->made, 1);
  peer().open(ChannelKind::Ctl);
  settle();
  EXPECT_EQ(reported<Ev::HealthChanged>().back().health, LinkHealth::Healthy);
  advance(100 * kSecond);
  EXPECT_EQ(factory->made, 1);
  EXPECT_TRUE(reported<Ev::PeerFailed>().empty());
  EXPECT_EQ(reported<Ev::HealthChanged>().back().health, LinkHealth::Healthy);
}

class FakeStats final : public StatsSource {
 public:
  boost::asio::awaitable<std::optional<LinkStats>> sample(rtc::RtcPeer&) override {
    ++samples;
    co_return next;
  }
  int samples = 0;
  std::optional<LinkStats> next;
};

TEST_F(LinkFixture, QualityPollAndMediaCheckUseTheStatistics) {
  auto stats = std::make_shared<FakeStats>();
  stats->next = LinkStats{0, 100, 0, 0.1};
  stats_source = stats;
  start("a", "b");
  connect_as_offerer();
  EXPECT_EQ(stats->samples, 0);
  // Three seconds after the connection came up: the media check. Nothing was
  // sent although nothing holds the sender back.
  advance(2 * kSecond);
  EXPECT_EQ(stats->samples, 1);
  auto quality = reported<Ev::Quality>();
  ASSERT_EQ(quality.size(), 1u);
  EXPECT_EQ(quality[0].level, 0);
  advance(1 * kSecond);
  auto notices = reported<Ev::MediaNotice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].second);
  EXPECT_TRUE(notices[0].epoch.valid());
  // The poll repeats every 2 s; an equal level reports nothing.
  advance(1 * kSecond);
  EXPECT_EQ(stats->samples, 3);
  EXPECT_EQ(reported<Ev::Quality>().size(), 1u);
  // Closing the link ends every epoch at once.
  handle->post(PeerCommand{PeerCommand::Close{}});
  EXPECT_FALSE(notices[0].epoch.valid());
}

// Answers at once until stalled; then the sample does not come for an hour.
class StallingStats final : public StatsSource {
 public:
  explicit StallingStats(std::shared_ptr<ManualLinkClock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<std::optional<LinkStats>> sample(rtc::RtcPeer&) override {
    ++samples;
    if (stall) co_await clock_->sleep_until(clock_->now() + 3600 * kSecond);
    co_return LinkStats{0, 100, 0, 0.1};
  }
  int samples = 0;
  bool stall = false;

 private:
  std::shared_ptr<ManualLinkClock> clock_;
};

// The media check waits for its sample only while the audio epoch holds: an
// ICE failure meanwhile ends the wait and is handled at once, not after the
// operation time-out.
TEST_F(LinkFixture, AMediaCheckStopsWaitingWhenTheAudioEpochEnds) {
  auto stats = std::make_shared<StallingStats>(clock);
  stats_source = stats;
  start("a", "b", /*with_turn=*/true);
  connect_as_offerer();
  advance(2 * kSecond);
  ASSERT_EQ(stats->samples, 1);
  stats->stall = true;
  advance(1 * kSecond);
  ASSERT_EQ(stats->samples, 2) << "the media check waits for its sample";
  ASSERT_EQ(factory->made, 1);
  peer().emit(IceConnectionChanged{IceConnectionState::Failed});
  settle();
  EXPECT_EQ(factory->made, 2);
  EXPECT_TRUE(reported<Ev::MediaNotice>().empty());
}

TEST_F(LinkFixture, CommandTable) {
  start("a", "b");
  peer().open(ChannelKind::Ctl);
  peer().open(ChannelKind::Ptr);
  peer().open(ChannelKind::File);
  settle();
  const std::size_t after_hello = peer().sent.size();

  // A contact card waits for the applied description; chat does not.
  post(PeerCommand::SendCtl{proto::CtlMessage{proto::ContactCard{"k", "c", "s"}}});
  post(PeerCommand::SendCtl{proto::CtlMessage{proto::Chat{proto::Uuid{}, "hi"}}});
  ASSERT_EQ(peer().sent.size(), after_hello + 1);
  EXPECT_NE(peer().sent.back().data.find("\"chat\""), std::string::npos);

  post(PeerCommand::SendData{Bytes(262144, 7), ChannelKind::Ptr});
  post(PeerCommand::SendData{Bytes(262145, 7), ChannelKind::Ptr});
  post(PeerCommand::SendData{Bytes(10, 7), ChannelKind::Ctl});
  EXPECT_EQ(peer().sent.size(), after_hello + 2);

  Bytes small(20, 0);
  small[0] = 1;
  Bytes chunk(21, 0);
  chunk[0] = 1;
  chunk[1] = 0xab;
  EXPECT_FALSE(handle->send_file_frame(small));
  EXPECT_FALSE(handle->send_file_frame(chunk));
  settle();
  EXPECT_EQ(peer().sent.size(), after_hello + 4);
  auto chunks = reported<Ev::FileChunkSent>();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].length, 0u);
  EXPECT_EQ(chunks[0].transfer[0], 0xab);
  EXPECT_TRUE(chunks[0].sent);

  post(PeerCommand::RevokeControl{7, /*incarnation=*/0, 3});  // stale
  EXPECT_EQ(peer().sent.size(), after_hello + 4);
  post(PeerCommand::RevokeControl{7, 1, 3});
  EXPECT_NE(peer().sent.back().data.find("control.revoked"), std::string::npos);

  post(PeerCommand::OpenControlChannel{1});
  post(PeerCommand::OpenControlChannel{1});
  EXPECT_EQ(std::count(peer().calls.begin(), peer().calls.end(), "open Control"), 1);

  auto withdrawn = std::make_shared<WithdrawnFlag>();
  withdrawn->withdrawn = true;
  const std::size_t before = peer().sent.size();
  post(PeerCommand::SendCtlUnlessWithdrawn{proto::CtlMessage{proto::Resync{}}, withdrawn});
  EXPECT_EQ(peer().sent.size(), before);
}

TEST_F(LinkFixture, RevokeOnAClosedControlPathTearsDownAndRecovers) {
  start("a", "b");
  post(PeerCommand::RevokeControl{7, 1, 3});  // Ctl never opened: cannot be sent
  EXPECT_TRUE(factory->peers[0]->closed);
  auto health = reported<Ev::HealthChanged>();
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.front().health, LinkHealth::Failed);
  // The ladder's next rung restarts: a new connection with a new offer.
  EXPECT_EQ(factory->made, 1);
  advance(kRecoveryGrace);
  EXPECT_EQ(factory->made, 2);
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Offer).size(), 2u);
}

// An ICE blip closes the connection's control path for good, but the
// connection that the recovery builds brings a fresh one: remote control
// works again after it.
TEST_F(LinkFixture, ARebuiltConnectionOpensTheControlPathAgain) {
  start("a", "b");
  connect_as_offerer();
  peer().open(ChannelKind::Control);
  settle();
  peer().emit(IceConnectionChanged{IceConnectionState::Disconnected});
  peer().emit(ChannelMessage{ChannelKind::Control, Bytes(8, 1), true});
  settle();
  auto control_data = [&] {
    std::vector<PeerLinkEvent::ChannelData> out;
    for (auto& d : reported<Ev::ChannelData>())
      if (d.kind == ChannelKind::Control) out.push_back(d);
    return out;
  };
  EXPECT_TRUE(control_data().empty()) << "dropped on the broken connection";

  advance(kRecoveryGrace);
  ASSERT_EQ(factory->made, 2);
  post(PeerCommand::RemoteDescription{
      {"b", "key-b", "v=0\r\na=ice-ufrag:r2\r\n", proto::DescriptionKind::Answer}});
  peer().open(ChannelKind::Ctl);
  peer().open(ChannelKind::Control);
  peer().emit(IceConnectionChanged{IceConnectionState::Connected});
  peer().emit(ChannelMessage{ChannelKind::Control, Bytes(8, 2), true});
  settle();
  const auto data = control_data();
  ASSERT_EQ(data.size(), 1u);
  ASSERT_TRUE(data[0].control_closed);
  EXPECT_FALSE(data[0].control_closed->load());
}

TEST_F(LinkFixture, FileWindowGivesFramesBack) {
  start("a", "b");
  peer().open(ChannelKind::File);
  settle();
  peer().buffered[ChannelKind::File] = 1'000'000;
  EXPECT_FALSE(handle->send_file_frame(Bytes(40'000, 2)));  // in flight until the worker runs
  auto back = handle->send_file_frame(Bytes(16'404, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 16'404u);
  settle();
  EXPECT_FALSE(handle->send_file_frame(Bytes(16'404, 2)));
}

TEST_F(LinkFixture, InboxBudgetRefusesWhatWouldExceedIt) {
  start("a", "b");
  peer().open(ChannelKind::File);
  settle();
  // The worker does not run between these: all three wait in the queue.
  peer().emit(ChannelMessage{ChannelKind::File, Bytes(3 << 20, 1), true});
  peer().emit(ChannelMessage{ChannelKind::File, Bytes(2 << 20, 1), true});
  peer().emit(ChannelMessage{ChannelKind::Ctl, Bytes(2 << 20, 1), false});
  EXPECT_EQ(context->counters->refused_messages.load(), 2u);
  settle();
  EXPECT_EQ(reported<Ev::ChannelData>().size(), 1u);
  // Taking the message out released its bytes.
  peer().emit(ChannelMessage{ChannelKind::File, Bytes(3 << 20, 1), true});
  settle();
  EXPECT_EQ(reported<Ev::ChannelData>().size(), 2u);
  auto closed = std::count_if(reports.begin(), reports.end(), [](const PeerLinkReport& r) {
    auto* s = std::get_if<Ev::ChannelState>(&r.event.value);
    return s && !s->open && s->kind == ChannelKind::Control;
  });
  EXPECT_EQ(closed, 1);
}

TEST_F(LinkFixture, CloseEndsTheLink) {
  start("a", "b");
  handle->post(PeerCommand{PeerCommand::Close{}});
  EXPECT_TRUE(handle->closed());
  settle();
  EXPECT_TRUE(peer().closed);
  EXPECT_EQ(reported<Ev::LinkClosed>().size(), 1u);
  EXPECT_FALSE(handle->queue_control_input(Bytes(4, 0), 1, 1, 1));
}

// A session starts a link for everyone listed from its own task: making the
// connections there would make them one after the other, each blocking it.
TEST_F(LinkFixture, LinksStartOffTheTaskThatSpawnsThem) {
  std::vector<std::unique_ptr<PeerLinkHandle>> links;
  int made_while_spawning = -1;
  boost::asio::any_io_executor executor = io.get_executor();
  boost::asio::co_spawn(
      executor,
      [&]() -> boost::asio::awaitable<void> {
        for (const char* id : {"b", "c", "d"})
          links.push_back(
              spawn_peer_link(executor, make_context("a"), id, 1, [](PeerLinkReport) {}));
        made_while_spawning = factory->made;
        co_return;
      },
      boost::asio::detached);
  settle();
  EXPECT_EQ(made_while_spawning, 0);
  EXPECT_EQ(factory->made, 3);
  EXPECT_EQ(signaling->of_type(proto::EnvelopeType::Offer).size(), 3u);
}

TEST(ControlInputOutboxTest, CoalescesDropsAndBlocks) {
  ControlInputOutbox box;
  auto item = [](std::size_t size, std::uint8_t kind, std::uint64_t generation = 1) {
    return ControlInputItem{Bytes(size, 0), 5, generation, kind};
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.offer_locked(item(100 + i, 0)));
  ASSERT_EQ(box.queue.size(), 1u);
  EXPECT_EQ(box.bytes, 102u);

  box.drain_locked();
  box.blocked.reset();
  EXPECT_TRUE(box.offer_locked(item(7900, 0)));
  EXPECT_TRUE(box.offer_locked(item(100, 8)));  // key-up: 8000 queued
  EXPECT_TRUE(box.offer_locked(item(300, 0)));  // a move that does not fit is dropped
  EXPECT_EQ(box.bytes, 8000u);
  EXPECT_FALSE(box.offer_locked(item(300, 7)));  // a key-down that does not fit blocks the stream
  EXPECT_TRUE(box.queue.empty());
  EXPECT_FALSE(box.offer_locked(item(10, 7)));
  EXPECT_TRUE(box.offer_locked(item(10, 7, 2)));  // the next generation is accepted

  box.offer_locked(ControlInputItem{Bytes(10, 0), 6, 3, 1});
  auto streams = box.drain_locked();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], (InputStream{2, 5}));
  EXPECT_EQ(box.blocked, (InputStream{3, 6}));
}

TEST(LinkQualityTest, LevelsFromLossAndRoundTrip) {
  struct Case {
    const char* name;
    QualityBaseline baseline;
    QualitySample sample;
    std::uint8_t current;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"loss 10/110 is poor", {true, 900, 0}, {1000, 10, std::nullopt}, 255, 2},
      {"loss 0.05 with rtt 0.3 is fair", {true, 0, 0}, {95, 5, 0.3}, 255, 1},
      {"loss 0.01 with rtt 0.6 is poor", {true, 0, 0}, {99, 1, 0.6}, 255, 2},
      {"first sample with rtt 0.1", {}, {10, 0, 0.1}, 255, 0},
      {"counters went backwards", {true, 500, 5}, {10, 0, std::nullopt}, 1, 255},
      {"nothing usable, unknown stays silent", {}, {0, 0, std::nullopt}, 255, std::nullopt},
      {"an equal level reports nothing", {true, 0, 0}, {100, 0, 0.1}, 0, std::nullopt},
      {"negative rtt is unusable", {}, {0, 0, -1.0}, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityBaseline b = c.baseline;
    EXPECT_EQ(next_quality(b, c.sample, c.current), c.expected);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.received, c.sample.received);
  }
}

}  // namespace
}  // namespace qev::session::test
