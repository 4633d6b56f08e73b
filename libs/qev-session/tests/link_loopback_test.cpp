// Two peer links over the real media stack on loopback.
#include <gtest/gtest.h>

#include "link_pair.hpp"
#include "qev/media/frame_image.hpp"
#include "qev/session/rtc_link_hooks.hpp"

namespace qev::session::test {
namespace {

using Reports = std::vector<PeerLinkReport>;

// An incarnation of 0 matches reports from every connection, while any other value must equal the
// report's own. So has<E>(r) accepts an event from before or after a rebuild, and has<E>(r, 2)
// only one reported under incarnation 2.
template <class E>
bool has(const Reports& reports, std::uint32_t incarnation = 0) {
  for (const auto& r : reports)
    if (std::holds_alternative<E>(r.event.value) && (incarnation == 0 || r.incarnation == incarnation)) return true;
  return false;
}

TEST(LinkLoopbackTest, NegotiatesOpensChannelsAndExchangesHello) {
  LinkPair pair;
  pair.start();
  // wait_for blocks this thread until the predicate holds or its default 30 seconds run out. The
  // expectation does not abort, so the other side is still checked when this one times out.
  EXPECT_TRUE(pair.lower_log.wait_for([](const Reports& r) { return has_hello(r, 1); }));
  EXPECT_TRUE(pair.upper_log.wait_for([](const Reports& r) { return has_hello(r, 1); }));
  // The predicate sees the whole history, so a Healthy report that came before the hello counts
  // too, and a later change of health does not undo it.
  EXPECT_TRUE(pair.lower_log.wait_for([](const Reports& r) {
    for (const auto& x : r)
      if (auto* h = std::get_if<PeerLinkEvent::HealthChanged>(&x.event.value); h && h->health == LinkHealth::Healthy)
        return true;
    return false;
  }));
  EXPECT_EQ(pair.lower_ctx->counters->hello_sent.load(), 1u);
  EXPECT_EQ(pair.upper_ctx->counters->hello_sent.load(), 1u);
}

TEST(LinkLoopbackTest, WithMediaTheCameraSenderIsReducedAfterTheNegotiation) {
  // The media flag clears chat_only in both contexts; with the default of false there would be no
  // camera sender to look at.
  LinkPair pair({}, {"127.0.0.1"}, {"127.0.0.1"}, /*media=*/true);
  pair.start();
  // The placeholder camera (320 by 180) scaled down by 3 reaches the encoder
  // as 106 by 60, a width the encoder reads with padded rows.
  for (auto* log : {&pair.lower_log, &pair.upper_log}) {
    EXPECT_TRUE(log->wait_for([](const Reports& r) { return has_hello(r, 1); }));
    EXPECT_TRUE(log->wait_for([](const Reports& r) { return has<PeerLinkEvent::SendersReduced>(r); }));
    EXPECT_TRUE(log->wait_for([](const Reports& r) {
      for (const auto& x : r)
        if (auto* h = std::get_if<PeerLinkEvent::HealthChanged>(&x.event.value); h && h->health == LinkHealth::Healthy)
          return true;
      return false;
    }));
  }
  auto peer = pair.lower->peer();
  ASSERT_TRUE(peer);
  // The handle is looked up on the live connection and checked before it is dereferenced, since an
  // ASSERT leaves the test at once and an EXPECT would run on into an empty optional.
  const auto camera = peer->transceiver_for_slot(1);
  ASSERT_TRUE(camera);
  auto params = peer->sender_parameters(*camera);
  ASSERT_TRUE(params.ok());
  ASSERT_FALSE(params->encodings.empty());
  EXPECT_EQ(params->encodings[0].scale_resolution_down_by, 3.0);
  EXPECT_EQ(params->encodings[0].max_bitrate, 120'000u);
}

// The connection's own statistics, as the link's deadline read them.
class RecordingStats final : public StatsSource {
 public:
  // Forwards to the real source and keeps a copy of what it returned, so the link behaves as with
  // the default source while the test can look at the same numbers.
  boost::asio::awaitable<std::optional<LinkStats>> sample(rtc::RtcPeer& peer) override {
    auto task = own_.sample(peer);
    auto s = co_await std::move(task);
    // Locked only after the co_await: a std::mutex must be released by the thread that took it,
    // and a coroutine may resume elsewhere. An empty sample is passed on but not recorded.
    std::lock_guard lock(mu_);
    if (s) samples_.push_back(*s);
    co_return s;
  }
  // Returns a copy, because the test thread polls this while the link may be appending.
  std::vector<LinkStats> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  RtcStatsSource own_;
  mutable std::mutex mu_;
  std::vector<LinkStats> samples_;
};

class FrameCounter final : public rtc::RemoteVideoSink {
 public:
  // Drops the image and only counts it. The counter is atomic because the test reads it from its
  // own thread.
  void on_frame(media::FrameImage) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

TEST(LinkLoopbackTest, WithMediaTheLinksReadStatisticsAndTapRemoteVideo) {
  LinkPair pair({}, {"127.0.0.1"}, {"127.0.0.1"}, /*media=*/true);
  auto stats = std::make_shared<RecordingStats>();
  // Replaced before start(), which hands the context to the new link.
  pair.lower_ctx->stats = stats;
  auto camera = std::make_shared<FrameCounter>();
  pair.upper_ctx->media_sinks = std::make_shared<RtcRemoteMediaSinks>(RtcRemoteMediaSinks::Consumers{
      .audio = {},
      .video = [camera](std::string_view peer_id, std::uint8_t kind) -> std::shared_ptr<rtc::RemoteVideoSink> {
        // On the upper link the remote peer is "peer-a". Only its kind 1 video gets the counter;
        // for other video the callback yields no sink.
        if (peer_id == "peer-a" && kind == 1) return camera;
        return nullptr;
      },
      .answers_yes = {}});
  pair.start();
  // The upper side reads its statistics through the default source: audio
  // without loss makes the level good.
  EXPECT_TRUE(pair.upper_log.wait_for([](const Reports& r) {
    for (const auto& x : r)
      if (auto* q = std::get_if<PeerLinkEvent::Quality>(&x.event.value); q && q->level != kQualityUnknown) return true;
    return false;
  }, 60s));
  // Both polling loops below share this one deadline: if the statistics take 50 seconds, about 10
  // are left for the frames.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both counts must be above zero in the same sample; one sample with only sent packets and
  // another with only received ones do not add up.
  auto filled = [&] {
    for (const LinkStats& s : stats->samples())
      if (s.audio_packets_sent > 0 && s.audio_packets_received > 0) return true;
    return false;
  };
  while (!filled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(filled());  // the lower side's deadline read them from its connection
  while (camera->frames.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GE(camera->frames.load(), 3);
}

TEST(LinkLoopbackTest, ForcedRestartRebuildsBothSidesAndTheyReconnect) {
  LinkPair pair;
  pair.start();
  // Both first hellos are asserted, so that the failure is injected into an established pair and
  // the hellos awaited next can only belong to the second incarnation.
  ASSERT_TRUE(pair.lower_log.wait_for([](const Reports& r) { return has_hello(r, 1); }));
  ASSERT_TRUE(pair.upper_log.wait_for([](const Reports& r) { return has_hello(r, 1); }));

  // The stack reports the path failed on the offering side: the ladder's
  // restart rung rebuilds, and the polite side follows the rebuilt offer.
  pair.lower_factory->inject(rtc::IceConnectionChanged{rtc::IceConnectionState::Failed});
  EXPECT_TRUE(pair.lower_log.wait_for([](const Reports& r) { return has_hello(r, 2); }));
  EXPECT_TRUE(pair.upper_log.wait_for([](const Reports& r) { return has_hello(r, 2); }));
  // These checks take a snapshot without waiting, which is why they follow the two waits above.
  EXPECT_TRUE(has<PeerLinkEvent::Rebuilt>(pair.lower_log.all()));
  EXPECT_TRUE(has<PeerLinkEvent::RemoteRestarted>(pair.upper_log.all()));
  EXPECT_FALSE(has<PeerLinkEvent::PeerFailed>(pair.lower_log.all()));
  EXPECT_FALSE(has<PeerLinkEvent::PeerFailed>(pair.upper_log.all()));
  // Reopened Ctl: hello and resync again.
  EXPECT_EQ(pair.lower_ctx->counters->hello_sent.load(), 2u);
  // Two hellos stand against one resync, so of the two openings only one sent a resync.
  EXPECT_EQ(pair.lower_ctx->counters->resync_sent.load(), 1u);
}

TEST(LinkLoopbackTest, TenMebibytesOfFileFramesGetThrough) {
  LinkPair pair;
  pair.start();
  ASSERT_TRUE(pair.lower_log.wait_for([](const Reports& r) {
    for (const auto& x : r)
      if (auto* s = std::get_if<PeerLinkEvent::ChannelState>(&x.event.value);
          s && s->open && s->kind == rtc::ChannelKind::File)
        return true;
    return false;
  }));
  // The total is an exact multiple of the frame size, 640 frames of 16 KiB, so the count of sent
  // bytes lands on kTotal and the equality at the end can hold.
  constexpr std::size_t kFrame = 16 * 1024;
  constexpr std::size_t kTotal = 10 * 1024 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (std::size_t sent = 0; sent < kTotal && std::chrono::steady_clock::now() < deadline;) {
    Bytes frame(kFrame, 2);
    // A result that tests true means the frame was not taken, so sent stays as it is. The frame is
    // built anew on each pass because it was moved into the call.
    if (pair.lower->send_file_frame(std::move(frame))) {
      std::this_thread::sleep_for(2ms);  // the 1 MiB window is full: let the channel drain
      continue;
    }
    sent += kFrame;
  }
  // Sums the File payloads from zero on each call, as the log keeps old reports. If the sending
  // loop hit its deadline early, the total stays short and this wait fails.
  EXPECT_TRUE(pair.upper_log.wait_for([&](const Reports& r) {
    std::size_t bytes = 0;
    for (const auto& x : r)
      if (auto* d = std::get_if<PeerLinkEvent::ChannelData>(&x.event.value); d && d->kind == rtc::ChannelKind::File)
        bytes += d->data.size();
    return bytes == kTotal;
  }, 60s));
  EXPECT_EQ(pair.upper_ctx->counters->refused_messages.load(), 0u);
}

}  // namespace
}  // namespace qev::session::test
