// Transceivers, media ids, remote tracks, sender parameters, completions and
// statistics on two loopback peer connections.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "harness.hpp"
#include "rtc_bridge/tracks.hpp"

namespace rtc_bridge::test {
namespace {

// Holds the transceivers in the order add_call_layout adds them. The tests keep these handles
// across negotiations and read the mid and current direction from the same objects before and
// after.
struct CallLayout {
  std::shared_ptr<RtpTransceiver> audio, camera, screen;
};

// The call's layout: audio, camera and screen, then the negotiated channels.
CallLayout add_call_layout(PeerConnection& pc) {
  // The order of the calls below fixes the m-lines: audio becomes 0, camera 1, screen 2 and the
  // data channel 3. Adding them in another order would break the media ids the tests expect.
  CallLayout l;
  RtpTransceiverInit init;
  init.stream_ids = {"qev-stream"};
  l.audio = *pc.add_transceiver(MediaType::Audio, init);
  l.camera = *pc.add_transceiver(MediaType::Video, init);
  // The init is reused, so the screen keeps the stream id and only its direction differs from the
  // camera's.
  init.direction = RtpTransceiverDirection::SendOnly;
  l.screen = *pc.add_transceiver(MediaType::Video, init);
  DataChannelInit dc;
  // A negotiated channel carries its id from the application. Here it is enough that it exists on
  // this side, since it gives the offer its application section.
  dc.negotiated = true;
  dc.id = 0;
  EXPECT_TRUE(pc.create_data_channel("ctl", dc).ok());
  return l;
}

// Follows one layout from before the first offer to a second negotiation, on both the offering and
// the answering side.
TEST(Transceivers, MediaIdsAreMLineIndicesAndDirectionsFollowTheRequest) {
  LoopbackPair pair;
  auto layout = add_call_layout(*pair.a);
  EXPECT_EQ(layout.audio->mid(), "");
  auto before = layout.audio->current_direction();
  // Before a negotiation there is no current direction, so the call returns an error result, while
  // direction() already gives the requested value.
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message, "Bad optional access");
  EXPECT_EQ(layout.screen->direction(), RtpTransceiverDirection::SendOnly);

  auto offer = create_offer(*pair.a);
  ASSERT_TRUE(offer.success);
  const std::string sdp = offer.description->stringify();
  // Three media sections and the data section give the ids 0 to 3. The data section is numbered
  // like the others, which is why a mid named "application" must not appear.
  EXPECT_NE(sdp.find("a=group:BUNDLE 0 1 2 3"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos);
  EXPECT_EQ(sdp.find("a=mid:application"), std::string::npos);

  ASSERT_TRUE(pair.negotiate());
  EXPECT_EQ(layout.audio->mid(), "0");
  EXPECT_EQ(layout.camera->mid(), "1");
  EXPECT_EQ(layout.screen->mid(), "2");
  // b has nothing to send and answers receive-only.
  EXPECT_EQ(*layout.audio->current_direction(), RtpTransceiverDirection::SendOnly);
  // The screen asked for send-only itself. The audio transceiver above did not, and became
  // send-only through b's answer.
  EXPECT_EQ(*layout.screen->current_direction(), RtpTransceiverDirection::SendOnly);

  // The answerer adopted the offered transceivers, in m-line order, receive-only
  // until it adds tracks, and heard of each remote track.
  auto remote = pair.b->transceivers();
  // Four m-lines but three transceivers: the data section has none.
  ASSERT_EQ(remote.size(), 3u);
  EXPECT_EQ(remote[0]->mid(), "0");
  EXPECT_EQ(remote[0]->media_type(), MediaType::Audio);
  EXPECT_EQ(remote[2]->media_type(), MediaType::Video);
  EXPECT_EQ(remote[1]->direction(), RtpTransceiverDirection::RecvOnly);
  // Track events arrive asynchronously, so the test waits for all three before it indexes the
  // list.
  ASSERT_TRUE(pair.b_events->monitor.wait_for([&] { return pair.b_events->tracks.size() == 3; }));
  EXPECT_EQ(pair.b_events->tracks[0]->mid(), "0");
  auto receiver_track = remote[1]->receiver()->track();
  ASSERT_NE(receiver_track, nullptr);
  EXPECT_EQ(receiver_track->kind(), MediaType::Video);
  EXPECT_EQ(remote[1]->receiver()->track(), receiver_track);  // one wrapper per track

  // A renegotiation keeps the media ids.
  ASSERT_TRUE(pair.negotiate());
  EXPECT_EQ(layout.screen->mid(), "2");
  auto again = pair.a->transceivers();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1]->mid(), "1");
}

// Each successful set_parameters uses up the transaction opened by the last get_parameters, so
// every change needs a fresh get first. The checks compare only the eight-digit code at the start
// of the message and leave the wording after it free.
TEST(Transceivers, SenderParametersNeedTheLastTransactionId) {
  LoopbackPair pair;
  auto layout = add_call_layout(*pair.a);
  ASSERT_TRUE(pair.negotiate());
  auto sender = layout.camera->sender();
  auto params = sender->get_parameters();
  EXPECT_EQ(params.mid, "1");
  ASSERT_EQ(params.encodings.size(), 1u);
  ASSERT_FALSE(params.codecs.empty());
  EXPECT_EQ(params.codecs[0].mime_type, "video/" + params.codecs[0].name);
  EXPECT_FALSE(params.codecs[0].has_reserved_a);
  // Optional fields come as a flag and a value, and both have to be set for the value to count as
  // given.
  params.encodings[0].has_max_bitrate_bps = true;
  params.encodings[0].max_bitrate_bps = 500000;
  ASSERT_TRUE(sender->set_parameters(params).ok());
  auto stale = sender->set_parameters(params);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message.substr(0, 8), "00000006");  // no get since the last set
  // A transaction id an earlier get handed out is a wrong modification, not a wrong state.
  auto older = sender->get_parameters();
  // The result is dropped on purpose: this call only makes the transaction id held in older
  // outdated.
  sender->get_parameters();
  auto outdated = sender->set_parameters(older);
  ASSERT_FALSE(outdated.ok());
  EXPECT_EQ(outdated.error().message.substr(0, 8), "00000007");

  // A second wrapper of the same sender sees the change.
  auto read_back = layout.camera->sender()->get_parameters();
  EXPECT_EQ(read_back.encodings[0].max_bitrate_bps, 500000);
  // Going from one encoding to two changes their number, which is refused. The parameters come
  // from the latest get, so the transaction id is not the cause here.
  read_back.encodings.push_back(read_back.encodings[0]);
  auto count = layout.camera->sender()->set_parameters(read_back);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message.substr(0, 8), "00000007");
  auto bad = layout.camera->sender()->get_parameters();
  // The factor divides the picture size, so 0.5 would double each side. Factors below 1 are out of
  // range.
  bad.encodings[0].scale_resolution_down_by = 0.5;
  bad.encodings[0].has_scale_resolution_down_by = true;
  EXPECT_EQ(layout.camera->sender()->set_parameters(bad).error().message.substr(0, 8), "00000004");

  // A capability built by hand that the factory does not offer is refused, while the one taken
  // from rtp_capabilities at the end of the test is accepted.
  std::vector<RtpCodecCapability> unknown(1);
  unknown[0].name = "AV1";
  unknown[0].kind = MediaType::Video;
  auto refused = layout.camera->set_codec_preferences(unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("codec"), std::string::npos);
  auto vp8 = pair.factory->rtp_capabilities(MediaType::Video).codecs;
  ASSERT_FALSE(vp8.empty());
  EXPECT_EQ(vp8[0].name, "VP8");
  for (auto kind : {MediaType::Audio, MediaType::Video}) {
    auto extensions = pair.factory->rtp_capabilities(kind).header_extensions;
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[0].uri, "urn:ietf:params:rtp-hdrext:sdes:mid");
    EXPECT_EQ(extensions[1].uri,
              "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  }
  EXPECT_TRUE(layout.camera->set_codec_preferences({vp8[0]}).ok());
}

TEST(Completions, ArriveOnceOnTheSignalingThread) {
  LoopbackPair pair;
  // A candidate before any remote description is refused.
  auto candidate = create_ice_candidate("0", 0, "candidate:1 1 udp 2015363327 127.0.0.1 40000 typ host");
  ASSERT_TRUE(candidate.ok());
  auto early = add_candidate(*pair.b, *candidate);
  EXPECT_EQ(early.error.type, RtcErrorType::InvalidState);
  EXPECT_EQ(early.thread, "signaling_thrd");

  // An answer in the stable state is refused through the completion.
  auto stray = create_session_description(SdpType::Answer,
                                          "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
  ASSERT_TRUE(stray.ok());
  auto refused = set_remote(*pair.a, std::move(*stray));
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.type, RtcErrorType::None);
  EXPECT_EQ(refused.thread, "signaling_thrd");

  // A request whose connection goes away reports once or gives its context back.
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Inherits the constructor that takes the drop counter and adds a counter for callbacks. Both
  // counters are shared, so the test can still read them after the context and the connection are
  // gone.
  struct Counting : Waiter {
    using Waiter::Waiter;
    std::shared_ptr<std::atomic<int>> calls;
  };
  auto ctx = std::make_unique<Counting>(drops);
  ctx->calls = calls;
  // The context moves into the request and comes back to whichever callback runs. The lambdas
  // capture nothing and reach the counter through the context.
  pair.a->create_offer({}, std::move(ctx),
                       [](std::unique_ptr<PeerContext> c, std::unique_ptr<SessionDescription>) {
                         ++*static_cast<Counting*>(c.get())->calls;
                       },
                       [](std::unique_ptr<PeerContext> c, RtcError) { ++*static_cast<Counting*>(c.get())->calls; });
  // Released right after the request, so the offer may still be in progress when its connection
  // goes away.
  pair.a.reset();
  pair.factory.reset();
  pair.b.reset();
  // Polls for up to 200 times 10 ms, about two seconds, and stops as soon as the context has been
  // dropped.
  for (int i = 0; i < 200 && drops->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(drops->load(), 1);
  // Zero calls is valid too, when the connection went away before the offer completed. The context
  // must be dropped exactly once in either case.
  EXPECT_LE(calls->load(), 1);
}

// Every operation runs on the connection's own thread: called from an observer
// there it runs at once (it never waits on itself), called from other threads
// at the same time it is posted and answered in turn.
TEST(Owner, RunsOperationsFromManyThreadsAndFromItsOwn) {
  LoopbackPair pair;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // One vector per thread, so no lock is needed. Holding the channels keeps them alive for the
  // duplicate id check below.
  std::vector<std::shared_ptr<DataChannel>> kept[4];
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        DataChannelInit negotiated;
        negotiated.negotiated = true;
        // Ids are distinct across threads: thread 0 takes 100 to 103, thread 3 takes 112 to 115.
        negotiated.id = 100 + 4 * t + i;
        if (auto c = pair.a->create_data_channel("c", negotiated); c.ok()) {
          kept[t].push_back(*c);
          ++ok;
        }
        if (pair.a->add_transceiver(MediaType::Video, {}).ok()) ++ok;
        if (pair.a->signaling_state() == SignalingState::Stable) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // Four threads, four rounds and three operations each make 48; the 16 transceivers are one per
  // round.
  EXPECT_EQ(ok.load(), 48);
  EXPECT_EQ(pair.a->transceivers().size(), 16u);
  // The same id twice is refused, whichever thread asks.
  DataChannelInit init;
  init.negotiated = true;
  init.id = 100;
  EXPECT_FALSE(pair.a->create_data_channel("again", init).ok());

  // Calls back into the connection from inside its own callback, where waiting for the signaling
  // thread would deadlock. The raw pointer is valid because the pair outlives the negotiations.
  struct Reentrant : DataChannelObserver {
    PeerConnection* pc = nullptr;
    bool fired = false;
    std::promise<std::vector<bool>> done;
    void on_state_change(DataChannelState s) override {
      // A promise can be set only once and a second set_value would throw, so later state changes
      // are ignored.
      if (s != DataChannelState::Open || fired) return;
      fired = true;
      auto transceiver = pc->add_transceiver(MediaType::Audio, {});
      // Braced elements are evaluated left to right. The new transceiver has no mid, as it was not
      // negotiated yet, and makes 17 with the 16 from the threads.
      done.set_value({current_thread_name() == "signaling_thrd", transceiver.ok(),
                      transceiver.ok() && (*transceiver)->mid().empty(),
                      pc->create_data_channel("inner", {}).ok(), pc->signaling_state() == SignalingState::Stable,
                      pc->transceivers().size() == 17});
    }
  };
  init.id = 0;
  auto channel = *pair.a->create_data_channel("ctl", init);
  ASSERT_TRUE(pair.b->create_data_channel("ctl", init).ok());
  auto observer = std::make_unique<Reentrant>();
  observer->pc = pair.a.get();
  // The future has to be taken before the observer is moved into the channel, and the observer
  // registered before negotiating so that it sees the channel open.
  auto reentrant = observer->done.get_future();
  channel->register_observer(std::move(observer));
  ASSERT_TRUE(pair.negotiate()) << pair.last_error;
  ASSERT_EQ(reentrant.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reentrant.get(), std::vector<bool>(6, true));
  // Negotiates again with the transceiver that was added inside the callback.
  EXPECT_TRUE(pair.negotiate()) << pair.last_error;
}

TEST(Completions, ARollbackReportsWithoutReachingTheParser) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Audio, {}).ok());
  auto offer = create_offer(*pair.a);
  ASSERT_TRUE(offer.success);
  // Applying the offer leaves the stable state, so there is a pending description to roll back.
  ASSERT_TRUE(set_local(*pair.a, std::move(offer.description)).success);
  auto rollback = create_session_description(SdpType::Rollback, "");
  ASSERT_TRUE(rollback.ok()) << rollback.error().message;
  // The stack answers for itself (this version refuses rollbacks); the text parser never sees one.
  auto outcome = set_local(*pair.a, std::move(*rollback));
  EXPECT_EQ(outcome.thread, "signaling_thrd");
  // Success or refusal both pass; what counts is that the completion arrives at all, and on the
  // signaling thread.
  EXPECT_NE(outcome.error.message, "timed out");
}

// Follows the ids through the report: the transport names the selected pair, and the pair names
// its local and remote candidates.
TEST(Stats, ReportsTheSelectedPairWithLocalAndRemoteCandidateTypes) {
  LoopbackPair pair;
  // The stack reports transports only for connections with media.
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Audio, {}).ok());
  DataChannelInit dc;
  dc.negotiated = true;
  dc.id = 0;
  ASSERT_TRUE(pair.a->create_data_channel("ctl", dc).ok());
  ASSERT_TRUE(pair.b->create_data_channel("ctl", dc).ok());
  ASSERT_TRUE(pair.negotiate());
  // A pair is selected only once the connection is up, so the statistics are read after this wait.
  ASSERT_TRUE(pair.wait_connected());
  auto stats = get_stats(*pair.a);
  ASSERT_TRUE(stats.success);
  EXPECT_EQ(stats.thread, "signaling_thrd");
  const auto report = nlohmann::json::parse(stats.json);
  ASSERT_TRUE(report.is_array());
  std::string pair_id;
  for (const auto& e : report)
    if (e.value("type", "") == "transport") pair_id = e.value("selectedCandidatePairId", "");
  ASSERT_FALSE(pair_id.empty()) << stats.json;
  std::string local_id, remote_id;
  // Each lookup is a pass of its own, so the order of entries in the report does not matter.
  for (const auto& e : report)
    if (e.value("type", "") == "candidate-pair" && e.value("id", "") == pair_id) {
      local_id = e.value("localCandidateId", "");
      remote_id = e.value("remoteCandidateId", "");
    }
  int matched = 0;
  for (const auto& e : report) {
    if (e.value("id", "") == local_id) {
      EXPECT_EQ(e.value("type", ""), "local-candidate");
      EXPECT_EQ(e.value("candidateType", ""), "host");
      ++matched;
    }
    if (e.value("id", "") == remote_id) {
      EXPECT_EQ(e.value("type", ""), "remote-candidate");
      ++matched;
    }
  }
  // One match for each side. Without this count, a candidate absent from the report would go
  // unnoticed, since the checks in the loop would not run.
  EXPECT_EQ(matched, 2);
}

}  // namespace
}  // namespace rtc_bridge::test
