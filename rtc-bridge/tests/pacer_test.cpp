// The pacer's schedule: a burst leaves spread at its rate, a little at once,
// and never waits much longer than its bound however much is queued.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bwe/pacer.hpp"

namespace rtc_bridge::impl {
namespace {

constexpr std::size_t kPacket = 1200;

// The times the packets of one burst of `count` leave, all handed over at `from`.
std::vector<std::int64_t> burst(PacingBudget& budget, int count, std::int64_t from = 0) {
  std::vector<std::int64_t> out;
  std::int64_t now = from;
  for (int i = 0; i < count; ++i) {
    now =
        std::max(now, budget.book(now, kPacket, kPacket * static_cast<std::size_t>(count - 1 - i)));
    out.push_back(now);
  }
  return out;
}

TEST(Pacer, SpreadsABurstAtItsRateAndStaysWithinItsDelay) {
  struct Case {
    std::int64_t bps;
    int packets;
    std::int64_t gap_us;   // between packets once pacing started
    std::int64_t last_us;  // when the last one leaves, at most
  };
  // 1.2 Mbit/s: 8 ms a packet. A keyframe of 10 packets: about 75 ms in all.
  // 100 packets would take 800 ms: sent faster, within the bound.
  // Below the floor the floor's rate holds.
  for (const auto& c :
       {Case{1'200'000, 10, 8'000, 10 * 8'000}, Case{1'200'000, 100, 0, kMaxPacerDelayUs + 8'000},
        Case{10'000, 3, 96'000, 2 * 96'000}}) {
    SCOPED_TRACE(c.bps);
    PacingBudget budget;
    budget.set_rate(c.bps, 0);
    const auto times = burst(budget, c.packets);
    EXPECT_EQ(times.front(), 0);
    EXPECT_LE(times.back(), c.last_us);
    // The queue in front holds no more than the rate sends in the delay.
    EXPECT_EQ(budget.queue_bound(),
              static_cast<std::size_t>(std::max(c.bps, kMinPacingBps) * 3 / 80));
    if (c.gap_us > 0) EXPECT_EQ(times.back() - times[times.size() - 2], c.gap_us);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]);
  }
}

// A link whose capacity dropped: the rate falls to under half of what it
// was within a second. What waits then was encoded for the old link; sent
// faster it would fill the new one ahead of the audio. It is dropped, video
// pauses while the link's queue drains, and for a while what comes leaves
// at the rate alone (the encoder waits).
TEST(Pacer, ASharpCutDropsWhatWaitsAndHoldsTheRate) {
  constexpr std::int64_t kMs = 1'000;
  struct Step {
    std::int64_t at_us, bps;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool cut;
  };
  for (const auto& c : {
           Case{"to a fifth at once", {{0, 1'500'000}, {100 * kMs, 300'000}}, true},
           Case{"in steps within a second",
                {{0, 1'500'000}, {200 * kMs, 1'000'000}, {400 * kMs, 700'000}},
                true},
           Case{"by a third", {{0, 1'500'000}, {100 * kMs, 1'000'000}}, false},
           Case{"in steps over seconds",
                {{0, 1'500'000}, {1'200 * kMs, 900'000}, {2'400 * kMs, 600'000}},
                false},
       }) {
    SCOPED_TRACE(c.name);
    PacingBudget budget;
    for (const auto& step : c.steps) budget.set_rate(step.bps, step.at_us);
    const std::int64_t at = c.steps.back().at_us;
    const std::int64_t gap = kPacket * 8 * 1'000'000 / c.steps.back().bps;
    // Five packets wait behind the one leaving.
    for (int i = 5; i >= 0; --i) {
      const auto leave = budget.book(at, kPacket, kPacket * static_cast<std::size_t>(i));
      if (c.cut)
        EXPECT_EQ(leave, i == 5 ? kDropStarts : kDropped);
      else
        EXPECT_GE(leave, at);
    }
    // What comes next waits while the link's queue drains.
    const auto next = budget.book(at + 100 * kMs, kPacket, 0);
    EXPECT_EQ(next, c.cut ? at + kCutPauseUs : at + 100 * kMs);
    // What comes after leaves; a burst of a second at the rate is spread at
    // the rate after a cut, else sped up to leave within the delay.
    const auto start = at + 500 * kMs;
    const int count = static_cast<int>(1'000'000 / gap);
    const auto times = burst(budget, count, start);
    EXPECT_EQ(times.front(), start);
    if (c.cut) {
      EXPECT_EQ(times.back() - times[times.size() - 2], gap);
      EXPECT_GT(times.back() - start, 900 * kMs);
    } else {
      EXPECT_LE(times.back() - start, kMaxPacerDelayUs + gap);
    }
    // Once the hold is over, a burst is sped up again.
    const auto later = burst(budget, count, at + kCutHoldUs + 2'000 * kMs);
    EXPECT_LE(later.back() - later.front(), kMaxPacerDelayUs + gap);
  }
}

// The estimate comes down in steps, so one drop of capacity can be several
// cuts. What waits at a later one came at the rate, often the keyframe that
// mends the first drop: it pauses, but only a cut after a quiet hold drops.
TEST(Pacer, AFurtherCutWithinTheHoldPausesWithoutDropping) {
  constexpr std::int64_t kMs = 1'000;
  PacingBudget budget;
  budget.set_rate(1'500'000, 0);
  // Two cuts before anything was booked: the first one's drop stays.
  budget.set_rate(600'000, 100 * kMs);
  budget.set_rate(250'000, 100 * kMs);
  EXPECT_EQ(budget.book(100 * kMs, kPacket, kPacket), kDropStarts);
  EXPECT_EQ(budget.book(100 * kMs, kPacket, 0), kDropped);
  EXPECT_EQ(budget.book(150 * kMs, kPacket, 0), 100 * kMs + kCutPauseUs);
  // Under half again after something was booked: a pause, nothing dropped.
  budget.set_rate(120'000, 700 * kMs);
  EXPECT_EQ(budget.book(700 * kMs, kPacket, 2 * kPacket), 700 * kMs + kCutPauseUs);
  // After a hold without cuts, a cut drops again; and so does the next one,
  // as a drop of its own though nothing was sent since the last.
  std::int64_t later = 700 * kMs;
  for (int round = 0; round < 2; ++round) {
    later += kCutHoldUs;
    budget.set_rate(1'500'000, later);
    budget.set_rate(1'500'000, later + kCutWindowUs);
    budget.set_rate(300'000, later + kCutWindowUs + 100 * kMs);
    EXPECT_EQ(budget.book(later + kCutWindowUs + 100 * kMs, kPacket, 0), kDropStarts);
    later += kCutWindowUs + 100 * kMs;
  }
}

// A picture the rate made smaller: what waits, and what the encoder still
// hands over of the old size, goes, with no keyframe asked for (one is
// coming), until the first packet of the new size's keyframe; a keyframe
// still of the old size does not end it, nor does a cut's drop reach the new
// one's packets. A size change without a halving starts nothing, but during
// a drop it moves the drop on to its own keyframe, within the same second.
// Without a keyframe by then the drop ends as a cut's does, asking for one.
TEST(Pacer, ASmallerPictureDropsWhatComesBeforeItsKeyframe) {
  PacingBudget budget;
  budget.set_rate(1'500'000, 0);
  budget.size_changed(500, 640, 360, false);  // not the rate's: nothing dropped
  EXPECT_EQ(budget.book(500, kPacket, 0, 50), 500);
  budget.size_changed(1'000, 320, 180, true);
  EXPECT_EQ(budget.book(1'000, kPacket, 4 * kPacket, 100), kDropped);
  budget.keyframe_made(150, 640, 360);  // the old size
  EXPECT_EQ(budget.book(2'000, kPacket, 3 * kPacket, 150), kDropped);
  budget.set_rate(300'000, 3'000);  // a cut meanwhile
  budget.keyframe_made(200, 320, 180);
  EXPECT_EQ(budget.book(4'000, kPacket, 2 * kPacket, 166), kDropped);
  EXPECT_EQ(budget.book(5'000, kPacket, kPacket, 200), 3'000 + kCutPauseUs);
  EXPECT_GE(budget.book(6'000, kPacket, 0, 233), 3'000 + kCutPauseUs);

  constexpr std::int64_t kAt = 10'000'000;
  budget.size_changed(kAt, 160, 90, true);
  budget.size_changed(kAt + 600'000, 320, 180, false);  // grown back meanwhile
  budget.keyframe_made(900, 160, 90);
  EXPECT_EQ(budget.book(kAt + 700'000, kPacket, 0, 900), kDropped);
  EXPECT_EQ(budget.book(kAt + kSizeDropMostUs - 1, kPacket, 0, 950), kDropped);
  EXPECT_EQ(budget.book(kAt + kSizeDropMostUs, kPacket, kPacket, 990), kDropStarts);
  EXPECT_EQ(budget.book(kAt + kSizeDropMostUs, kPacket, 0, 990), kDropped);
  EXPECT_GE(budget.book(kAt + kSizeDropMostUs, kPacket, 0, 1'000), kAt);
}

TEST(Pacer, LetsALittleGoAtOnceAndForgetsIdleTime) {
  PacingBudget budget;
  budget.set_rate(9'600'000, 0);  // 1 ms a packet
  // Within the burst allowance (5 ms), six packets leave at once.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(budget.book(0, kPacket, 0), 0);
  EXPECT_GT(budget.book(0, kPacket, 0), 0);
  // After a second of nothing there is no debt and no saved-up credit beyond the allowance.
  const std::int64_t later = 1'000'000;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(budget.book(later, kPacket, 0), later);
  EXPECT_GT(budget.book(later, kPacket, 0), later);
}

TEST(Pacer, AStoppedPacerNoLongerWaits) {
  Pacer pacer;
  pacer.set_bitrate(10'000);
  pacer.stop();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) pacer.wait(kPacket, 0);  // ~2 s at the floor's rate
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// How long an encoder holds keyframe requests after one: twice the time its
// last keyframe takes to leave the pacer, which is the rate's own only while
// a cut holds it (else the pacer sends faster, to leave within its delay).
TEST(Pacer, KeyRequestsWaitForTheLastKeyframeToLeave) {
  constexpr std::int64_t kMs = 1'000;
  struct Case {
    const char* name;
    std::int64_t bps;
    bool cut;
    std::size_t keyframe_bytes;
    std::int64_t interval_us;
  };
  for (const auto& c : {
           Case{"no keyframe yet", 1'000'000, false, 0, kKeyRequestSpacingUs},
           Case{"a small keyframe on a fast link", 8'000'000, false, 10'000, kKeyRequestSpacingUs},
           Case{"a large one, sent faster than the rate", 150'000, false, 100'000,
                2 * kMaxPacerDelayUs},
           Case{"10 KB at 100 kbit/s after a cut", 100'000, true, 10'000, 1'600 * kMs},
           Case{"a screen's keyframe after a cut", 150'000, true, 100'000,
                kMostKeyRequestSpacingUs},
       }) {
    SCOPED_TRACE(c.name);
    PacingBudget budget;
    budget.set_rate(c.cut ? 20 * c.bps : c.bps, 0);
    if (c.cut) budget.set_rate(c.bps, 100 * kMs);
    const auto leave = budget.sending_time(200 * kMs, c.keyframe_bytes);
    EXPECT_EQ(key_request_interval_us(leave), std::min(c.interval_us, kMostKeyRequestSpacingUs));
  }
}

// The running times (in 30ths of a second) of the keyframes an encoder
// makes; each is also told to `hold`, when there is one.
struct Keyframes {
  std::vector<int> at;
  std::shared_ptr<KeyHold> hold;
};
void note_keyframes(GstElement* encoder, Keyframes* keyframes) {
  GstPad* out = gst_element_get_static_pad(encoder, "src");
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        auto& k = *static_cast<Keyframes*>(data);
        if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
          k.at.push_back(static_cast<int>(GST_BUFFER_PTS(buffer) * 30 / GST_SECOND));
          if (k.hold) k.hold->keyframe_made(gst_buffer_get_size(buffer));
        }
        return GST_PAD_PROBE_OK;
      },
      keyframes, nullptr);
  gst_object_unref(out);
}

// Plays the pipeline until its end (or an error) and leaves it playing.
void play_to_end(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  ASSERT_TRUE(end);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
}

// What the hold rests on: an encoder holds the requests that come within its
// interval, and makes one keyframe for all of them once it is over; none is
// lost. Frames of a second's running time each 30, as fast as they come:
// requests at 1.0 s (a second after the first keyframe) and at 1.1 and 1.2 s.
TEST(Pacer, AnEncoderHoldsKeyRequestsAndMakesOneKeyframeForThem) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=90 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "vp8enc name=enc deadline=1 keyframe-max-dist=3000 min-force-key-unit-interval=1000000000 ! "
      "fakesink",
      nullptr);
  ASSERT_TRUE(pipeline);
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  struct Seen {
    GstElement* encoder;
    int frames = 0;
  } seen{encoder, 0};
  Keyframes keyframes;
  GstPad* in = gst_element_get_static_pad(encoder, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto& s = *static_cast<Seen*>(data);
        const int n = s.frames++;
        if (n == 30 || n == 33 || n == 36) {
          GstPad* out = gst_element_get_static_pad(s.encoder, "src");
          gst_pad_send_event(
              out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
          gst_object_unref(out);
        }
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_object_unref(in);
  note_keyframes(encoder, &keyframes);
  play_to_end(pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(encoder);
  gst_object_unref(pipeline);
  ASSERT_EQ(keyframes.at.size(), 3u) << ::testing::PrintToString(keyframes.at);
  EXPECT_EQ(keyframes.at[0], 0);
  EXPECT_NEAR(keyframes.at[1], 30, 2);  // the first request at once
  EXPECT_NEAR(keyframes.at[2], 60, 2);  // the two held ones as one, a second later
}

// What a cut drops leaves the frames after it undecodable, so the sender
// makes a keyframe as the drop begins, once, whatever the hold on the
// receiver's requests: here a second, with a request served at frame 33
// (1.1 s). Frames as fast as they come; the cut at frame 45, where the hold
// alone would wait until frame 63.
TEST(Pacer, ADropMakesAKeyframeAtOncePastTheHold) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=90 pattern=ball ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "vp8enc name=enc deadline=1 keyframe-max-dist=3000 ! rtpvp8pay ! "
      "queue name=pace max-size-buffers=0 max-size-time=0 ! fakesink",
      nullptr);
  ASSERT_TRUE(pipeline);
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  GstElement* queue = gst_bin_get_by_name(GST_BIN(pipeline), "pace");
  auto hold = std::make_shared<KeyHold>(encoder);
  hold->set_interval(GST_SECOND);
  auto pacer = std::make_shared<Pacer>();
  pacer->set_bitrate(3'000'000);
  int drops = 0;
  Pacer::watch(queue, pacer, [hold, &drops] {
    ++drops;
    hold->refresh();
  });
  struct Seen {
    std::shared_ptr<Pacer> pacer;
    GstElement* encoder;
    int frames = 0;
  } seen{pacer, encoder, 0};
  Keyframes keyframes{{}, hold};
  GstPad* in = gst_element_get_static_pad(encoder, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto& s = *static_cast<Seen*>(data);
        const int n = s.frames++;
        if (n == 33) {
          GstPad* out = gst_element_get_static_pad(s.encoder, "src");
          gst_pad_send_event(
              out, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
          gst_object_unref(out);
        }
        if (n == 45) s.pacer->set_bitrate(200'000);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_object_unref(in);
  note_keyframes(encoder, &keyframes);
  play_to_end(pipeline);
  guint64 restored = 0;
  g_object_get(encoder, kKeyRequestInterval, &restored, nullptr);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  GWeakRef gone;
  g_weak_ref_init(&gone, encoder);
  gst_object_unref(queue);
  gst_object_unref(encoder);
  gst_object_unref(pipeline);
  // The hold lives in probes on the encoder's pads: it must not keep it.
  GstElement* left = static_cast<GstElement*>(g_weak_ref_get(&gone));
  EXPECT_EQ(left, nullptr);
  if (left) gst_object_unref(left);
  g_weak_ref_clear(&gone);
  EXPECT_EQ(drops, 1);
  ASSERT_EQ(keyframes.at.size(), 3u) << ::testing::PrintToString(keyframes.at);
  EXPECT_EQ(keyframes.at[0], 0);
  EXPECT_NEAR(keyframes.at[1], 33, 2);
  // The queue before the pacer holds a few frames when the drop begins.
  EXPECT_GE(keyframes.at[2], 45);
  EXPECT_LE(keyframes.at[2], 55);
  // Once made, the hold is back.
  EXPECT_EQ(restored, GST_SECOND);
}

}  // namespace
}  // namespace rtc_bridge::impl
