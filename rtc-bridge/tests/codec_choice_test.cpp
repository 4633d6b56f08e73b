// Encoder and decoder choice, and the pass-through sender's rules.
#include <gtest/gtest.h>

#include "codecs/encoder_factory.hpp"
#include "qev/log/capture.hpp"
#include "rtc_bridge/encoded_frame.hpp"

namespace rtc_bridge {
namespace {

// Drives the encoder and decoder factories and the pass-through encoder directly, without a peer
// connection. The choice tests pass formats to a factory, then check the returned choice and the
// log events, so a Capture has to exist before the call that logs. The pass-through tests build
// frames with Producer, pass them to encode and read the outcome from Sink. Producer's keyframe
// flag and rate state travel inside each frame, which is how the encoder's requests get back to
// the test.
SdpVideoFormat with_backend(std::string name, std::string backend) {
  SdpVideoFormat f{std::move(name), {}, {}};
  if (!backend.empty()) f.parameters[kEncoderBackendParameter] = backend;
  return f;
}

bool logged(const qev::log::Capture& c, const std::string& text) { return c.contains_message(text); }

TEST(EncoderChoice, BackendParameterPicksTheEncoderWithItsWarnings) {
  VideoEncoderFactory factory(std::nullopt);
  struct Case {
    std::string backend;
    const char* warning;  // null: no warning
  };
  // The empty backend leaves the parameter out altogether, because with_backend skips it. A null
  // warning means the factory must log nothing, so "Software" has to be accepted as quietly as
  // "software".
  for (const auto& c : std::vector<Case>{{"", nullptr},
                                         {"auto", nullptr},
                                         {"Software", nullptr},
                                         {"software", nullptr},
                                         {"hardware", "Requested video encoder backend hardware is unavailable for VP8"},
                                         {"nvenc", "Requested video encoder backend nvenc is unavailable for VP8"},
                                         {"vaapi", "Requested video encoder backend vaapi is unavailable for VP8"},
                                         {"videotoolbox", "backend videotoolbox is unavailable for VP8; falling back"}}) {
    // A new capture for each case keeps an earlier case's warning from satisfying or spoiling this
    // one's check.
    qev::log::Capture capture;
    auto choice = factory.Create(with_backend("VP8", c.backend));
    ASSERT_TRUE(choice) << c.backend;
    EXPECT_EQ(choice->kind, EncoderChoice::Kind::Software);
    EXPECT_EQ(choice->element, "vp8enc");
    EXPECT_TRUE(choice->guarded);
    if (c.warning) EXPECT_TRUE(logged(capture, c.warning)) << c.backend;
    else EXPECT_TRUE(capture.events_for("rtc_bridge::video_encoder_factory").empty()) << c.backend;
  }
}

TEST(EncoderChoice, PreencodedNeverFallsBackToARealEncoder) {
  VideoEncoderFactory factory(std::nullopt);
  auto h264 = with_backend("H264", "preencoded");
  h264.parameters["packetization-mode"] = "1";
  h264.parameters["profile-level-id"] = "42e01f";
  auto choice = factory.Create(h264);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->kind, EncoderChoice::Kind::Passthrough);
  EXPECT_FALSE(choice->guarded);
  qev::log::Capture capture;
  // The copy keeps all of the parameters, so the case of the name is the sole difference from the
  // format accepted above.
  auto lower = h264;
  lower.name = "h264";
  EXPECT_FALSE(factory.Create(lower));
  EXPECT_TRUE(logged(capture, "Pre-encoded pass-through encoder is unavailable for h264; refusing to fall back to a real encoder."));
  // Without clearing, the h264 refusal logged above would fail the emptiness check. H265 is also
  // turned down, but silently.
  capture.clear();
  EXPECT_FALSE(factory.Create(with_backend("H265", "preencoded")));
  EXPECT_TRUE(capture.events_for("rtc_bridge::video_encoder_factory").empty());
  EXPECT_TRUE(factory.QueryCodecSupport(with_backend("AV1", "preencoded"), std::string("L3T3")).supported);
  // Using at() makes a format without the backend parameter throw, which fails the test, so each
  // advertised format must name its backend.
  for (const auto& f : factory.GetImplementations()) EXPECT_EQ(f.parameters.at(kEncoderBackendParameter), "software");
}

TEST(EncoderChoice, PreferredHardwareEncoderOnlyWarns) {
  struct Case {
    std::string value, warning;
  };
  // Values are matched case-sensitively, so "NVENC" is invalid. An empty string counts as set and
  // invalid, unlike the std::nullopt that the tests above pass.
  for (const auto& c : std::vector<Case>{
           {"nvenc", "QEV_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back to other encoders."},
           {"vaapi", "QEV_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling back to other encoders."},
           {"NVENC", "Ignoring invalid QEV_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
           {"", "Ignoring invalid QEV_PREFERRED_HW_ENCODER=\"\"; expected \"nvenc\" or \"vaapi\"."}}) {
    qev::log::Capture capture;
    // The warning comes from the constructor, before any Create call.
    VideoEncoderFactory factory(c.value);
    const auto events = capture.events_for("rtc_bridge::video_encoder_factory");
    ASSERT_EQ(events.size(), 1u) << c.value;
    EXPECT_EQ(events[0].message, c.warning);
    EXPECT_EQ(events[0].level, qev::log::Level::Warn);
  }
}

TEST(EncoderChoice, PassthroughFactoryMatchesByNameAndAv1Mode) {
  PassthroughVideoEncoderFactory f;
  EXPECT_TRUE(f.QueryCodecSupport({"VP9", {}, {}}, std::string("L3T3")).supported);
  EXPECT_FALSE(f.QueryCodecSupport({"AV1", {}, {}}, std::string("L1T3")).supported);
  EXPECT_TRUE(f.QueryCodecSupport({"AV1", {}, {}}, std::nullopt).power_efficient);
  EXPECT_FALSE(f.QueryCodecSupport({"h264", {}, {}}, std::nullopt).supported);
  // HEVC and H265 are two names for one codec here, while lower-case h264 gets no encoder at all.
  EXPECT_EQ(f.Create({"HEVC", {}, {}})->codec(), VideoCodecType::H265);
  EXPECT_EQ(f.Create({"H265", {}, {}})->codec(), VideoCodecType::H265);
  EXPECT_EQ(f.Create({"h264", {}, {}}), nullptr);
  EXPECT_EQ(f.Create({"H264", {{"packetization-mode", "0"}}, {}})->codec(), VideoCodecType::H264);
  EXPECT_EQ(f.Create({"VP8", {}, {}})->encoder_info().implementation_name, "Qev pre-encoded passthrough");
  // The first call returns true and the second false, so the function keeps state between calls
  // and the order of these two lines matters.
  EXPECT_TRUE(note_preencoded_frame_at_real_encoder());
  EXPECT_FALSE(note_preencoded_frame_at_real_encoder());
}

TEST(DecoderChoice, ProbesH264AndChoosesByName) {
  VideoDecoderFactory installed;
  // Whether an H264 decoder exists depends on the machine, so its parser is checked only where the
  // probe found one.
  if (installed.h264_available()) {
    auto h264 = installed.Create({"H264", {}, {}});
    ASSERT_TRUE(h264);
    EXPECT_EQ(h264->parser, "h264parse");  // a decoder never runs without its parser
  }
  qev::log::Capture capture;
  // The candidate list holds only a name that should match no decoder, which forces the
  // unavailable path on any machine.
  VideoDecoderFactory missing({"no-such-decoder"});
  EXPECT_FALSE(missing.h264_available());
  EXPECT_TRUE(capture.contains_message("Internal H264 decoder is unavailable, not advertising its formats"));
  for (const auto& f : missing.GetSupportedFormats()) EXPECT_NE(f.name, "H264");
  EXPECT_FALSE(missing.Create({"H264", {}, {}}));
  EXPECT_TRUE(capture.contains_message("No VideoDecoder found for H264"));
  // Decoder names ignore case here: "vp9" gets a decoder, whereas the pass-through encoder factory
  // refuses "h264".
  EXPECT_EQ(installed.Create({"vp9", {}, {}})->decoder, "vp9dec");
  EXPECT_FALSE(installed.QueryCodecSupport({"VP8", {}, {}}, true).supported);
  EXPECT_TRUE(installed.QueryCodecSupport({"VP8", {}, {}}, false).supported);
}

// Stores each image before returning result, so a delivery that the test makes fail still counts
// in sent.
struct Sink : EncodedImageCallback {
  int on_encoded_image(const EncodedImage& image, const CodecSpecificInfo&) override {
    sent.push_back(image);
    return result;
  }
  void on_frame_dropped(std::uint32_t ts, int, bool) override { dropped.push_back(ts); }
  std::vector<EncodedImage> sent;
  std::vector<std::uint32_t> dropped;
  int result = 0;
};

// The flag and the rate state are shared by pointer with every frame made, so a request set
// through any frame shows up here.
struct Producer {
  std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EncodedRateControlState> rates = std::make_shared<EncodedRateControlState>();
  std::uint64_t next_id = 0;
  VideoFrame make(EncodedFrameKind kind, EncodedCodec codec = EncodedCodec::VP8, std::uintptr_t source = 1,
                  std::vector<std::uint8_t> bytes = {1, 2, 3}) {
    auto b = std::make_shared<EncodedVideoFrameBuffer>(
        codec, kind, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 640, 480, keyframe, rates);
    b->source_id = source;
    // Ids start at 0 and advance for every frame made, even one the encoder later refuses.
    // Skipping an id therefore looks like a lost frame.
    b->frame_id = next_id++;
    return VideoFrame(b, 0, 0, static_cast<std::uint32_t>(b->frame_id * 3000));
  }
};

TEST(PassthroughEncoder, HoldsDeltaFramesAfterAGapUntilAKeyframe) {
  qev::log::Capture capture;
  PassthroughVideoEncoder enc({"VP8", {}, {}});
  Producer p;
  Sink sink;
  VideoFrame first = p.make(EncodedFrameKind::Delta);
  // What is missing is the callback: the later tests encode with a callback and no init_encode.
  EXPECT_EQ(enc.encode(first, false), kCodecUninitialized);
  enc.register_encode_complete_callback(&sink);
  VideoCodecSettings settings{VideoCodecType::Vp8, ""};
  ASSERT_EQ(enc.init_encode(&settings), kCodecOk);
  // A first delta frame is held and asks for a keyframe.
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), false), kCodecOk);
  // exchange reads and clears the flag, so the next check sees only a new request.
  EXPECT_TRUE(p.keyframe->exchange(false));
  EXPECT_EQ(sink.dropped.size(), 1u);
  EXPECT_FALSE(capture.contains_message("frame gap"));
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Key), false), kCodecOk);
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), true), kCodecOk);  // sent, and a keyframe requested
  EXPECT_EQ(sink.sent.size(), 2u);
  EXPECT_TRUE(p.keyframe->exchange(false));
  // The last frame sent had id 3. This skips id 4, so the next delta frame has id 5 and does not
  // follow on.
  ++p.next_id;  // one frame lost
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), false), kCodecOk);
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), false), kCodecOk);
  EXPECT_EQ(sink.sent.size(), 2u);
  const auto gaps = capture.events_for("rtc_bridge::passthrough_video_encoder");
  // Two delta frames are held after the gap, but only the first may log it.
  EXPECT_EQ(std::count_if(gaps.begin(), gaps.end(), [](const auto& e) { return e.message.find("frame gap") != std::string::npos; }), 1);
  // A wrong codec leaves the state as it was; a failed callback stops forwarding.
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Key, EncodedCodec::H264), false), kCodecErrParameter);
  // This keyframe, id 8, ends the hold that began at id 5.
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Key), false), kCodecOk);
  // The callback's own code goes to the log, while encode returns kCodecError.
  sink.result = 5;
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), false), kCodecError);
  EXPECT_TRUE(capture.contains_message("PassthroughVideoEncoder callback failed 5"));
  sink.result = 0;
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Delta), false), kCodecOk);
  // The four are ids 2, 3, 8 and 9; id 9 is counted although its callback failed.
  EXPECT_EQ(sink.sent.size(), 4u);  // contiguous, but held: forwarding was cleared
}

TEST(PassthroughEncoder, DeliversOnlyTheLatestRatesOnce) {
  PassthroughVideoEncoder enc({"VP8", {}, {}});
  Producer p;
  Sink sink;
  enc.register_encode_complete_callback(&sink);
  // No frame has been encoded yet, so the encoder has no rate state to write to. It must keep the
  // rates until a frame brings one, and the second call replaces the first.
  enc.set_rates(100000, 15);
  enc.set_rates(300000, 30);
  enc.encode(p.make(EncodedFrameKind::Delta), false);  // held, rates still delivered
  {
    // The block releases the lock before the next encode, so a delivery that takes the same mutex
    // cannot block this thread.
    std::lock_guard lock(p.rates->mu);
    EXPECT_TRUE(p.rates->changed);
    EXPECT_EQ(p.rates->bitrate_bps, 300000u);
    // Clearing the flag plays the consumer's part; the next encode must leave it clear, since no
    // new rates were set.
    p.rates->changed = false;
  }
  enc.encode(p.make(EncodedFrameKind::Key), false);
  std::lock_guard lock(p.rates->mu);
  EXPECT_FALSE(p.rates->changed);
}

TEST(PassthroughEncoder, Av1KeyframesGetTheKeptSequenceHeader) {
  PassthroughVideoEncoder enc({"AV1", {}, {}});
  Producer p;
  Sink sink;
  enc.register_encode_complete_callback(&sink);
  const std::vector<std::uint8_t> seq{0x0a, 0x01, 0xaa};
  const std::vector<std::uint8_t> frame{0x32, 0x02, 0x01, 0x02};
  std::vector<std::uint8_t> with_header = seq;
  with_header.insert(with_header.end(), frame.begin(), frame.end());
  ASSERT_EQ(enc.encode(p.make(EncodedFrameKind::Key, EncodedCodec::AV1, 1, with_header), false), kCodecOk);
  ASSERT_EQ(enc.encode(p.make(EncodedFrameKind::Delta, EncodedCodec::AV1, 1, frame), false), kCodecOk);
  ASSERT_EQ(enc.encode(p.make(EncodedFrameKind::Key, EncodedCodec::AV1, 1, frame), false), kCodecOk);
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(*sink.sent[1].data, frame);
  // The third frame came in with 4 bytes and leaves with 7, the 3 header bytes kept from the first
  // keyframe in front. The delta frame between them went out unchanged.
  EXPECT_EQ(*sink.sent[2].data, with_header);
  VideoCodecSettings settings{VideoCodecType::Av1, ""};
  enc.init_encode(&settings);  // forgets the header
  // With no header kept, the keyframe is still sent, just as it came.
  ASSERT_EQ(enc.encode(p.make(EncodedFrameKind::Key, EncodedCodec::AV1, 1, frame), false), kCodecOk);
  EXPECT_EQ(*sink.sent[3].data, frame);
  EXPECT_EQ(enc.encode(p.make(EncodedFrameKind::Key, EncodedCodec::AV1, 1, {0x12, 0x00}), false), kCodecErrParameter);
}

}  // namespace
}  // namespace rtc_bridge
