#pragma once
// The media branches of one peer connection. A send branch takes a track's
// media (as a sink on it), encodes and packetizes it into the transceiver's
// pad. A receive branch takes one received RTP stream out of the connection
// into a decode pipeline of its own, so that a stream which cannot be decoded
// stops only itself, and hands decoded media to the transceiver's remote track.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "bwe/send_rates.hpp"
#include "codecs/encoder_factory.hpp"
#include "gst/webrtc_gst.hpp"
#include "media/audio_feed.hpp"
#include "media/codec_table.hpp"
#include "media/video_feed.hpp"

namespace rtc_bridge::impl {

struct PcCore;
struct TransceiverState;
class TrackCore;

// What the statistics report of a branch.
struct BranchStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
  std::atomic<std::uint32_t> ssrc{0};
  std::string implementation;  // element name, fixed at build
  std::string mime_type;
  // Audio sent: the W3C media-source figures.
  std::mutex audio_mu;
  double audio_level = 0.0;
  double total_energy = 0.0;
  double total_duration = 0.0;
  std::atomic<std::int64_t> first_frame_us{0};
  std::atomic<std::int64_t> last_frame_us{0};
  // Buffers handed to the branch's leaky appsrc and those that left it; the
  // rest, less what it still holds, were dropped as the oldest when it was full.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> passed{0};
  // Raw frames a video encoder took in, and the frames it made of them: the
  // rest it dropped to keep its rate.
  std::atomic<std::uint64_t> encoder_taken{0};
  std::atomic<std::uint64_t> encoder_made{0};
};

// Bounds of the appsrc queues of the media branches. Both drop the oldest
// buffer when full: media that cannot be sent or decoded in time is stale.
struct QueueBound {
  std::uint64_t bytes = 0;
  std::uint64_t buffers = 0;  // 0: bytes only
};
inline constexpr QueueBound kSendQueueBound{4 * 1024 * 1024, 0};  // audio, or frames encoded elsewhere
// Raw frames waiting for a video encoder, which the appsrc's own thread runs:
// while the encoder waits for the pacer, the newest two wait, of any size
// (our own capture bounds a frame), and older go.
inline constexpr QueueBound kRawFrameBound{0, 2};
// An encoder frame of audio: what the microphone's blocks are gathered into.
inline constexpr std::int64_t kAudioFrameUs = 20'000;
// How often a picture handed in again unchanged (the very same buffer, as an
// idle track's black keep-alive frames are, or a disabled track's black) is
// encoded and sent again, once one went out after the remote told of packets
// it received; before that every one goes, as pictures sent before the
// transport was up are lost.
inline constexpr std::int64_t kRepeatedPictureUs = 1'000'000;
// RTP packets waiting for the decoder: about half a second of HD video.
inline constexpr QueueBound kReceiveQueueBound{1024 * 1024, 128};
// The newest frame of a source at the size its links send it, scaled once
// for all of them by the first branch that needed it (on its encoder's thread).
struct ScaledFrames {
  ~ScaledFrames();
  std::mutex mu;  // held while scaling: a second branch waits for the copy instead of scaling
  GstClockTime frame = GST_CLOCK_TIME_NONE;  // the frame's capture time, in ns
  int width = 0, height = 0;
  GstBuffer* scaled = nullptr;
};
// Scales the raw frames leaving `source` to the size in their caps.
void watch_raw_frames(GstElement* source, std::shared_ptr<ScaledFrames> shared);

// Raw video frames the send branches filled, all branches together: a
// disabled track fills one black frame per size, not one per frame.
std::uint64_t send_frames_filled();
// Makes `appsrc` leaky with the bound and counts what leaves it in `stats`.
void bound_appsrc(GstElement* appsrc, QueueBound bound, const std::shared_ptr<BranchStats>& stats);
// What a bounded appsrc dropped so far.
std::uint64_t dropped_by(GstElement* appsrc, const BranchStats& stats);

class MediaEngine;
class Pacer;
class KeyHold;

struct SendBranch : VideoSinkInterface, AudioSinkInterface, EncodedImageCallback {
  // Takes the branch off its track first: the track holds only a raw pointer.
  ~SendBranch() override;
  // Stops the track calling this branch; idempotent.
  void detach();

  void on_frame(const VideoFrame& frame) override;
  void on_data(const std::int16_t* samples, int bits, int rate, std::size_t channels,
               std::size_t frames) override;
  int on_encoded_image(const EncodedImage& image, const CodecSpecificInfo& info) override;
  void on_frame_dropped(std::uint32_t, int, bool) override {}

  MediaType kind = MediaType::Audio;
  const CodecEntry* codec = nullptr;
  int payload_type = 0;
  int mid_extension_id = 0;   // 0: no media-id extension
  int twcc_extension_id = 0;  // 0: no transport-wide numbers
  EncoderChoice choice;
  std::shared_ptr<TrackCore> track;
  GstElement* pipeline = nullptr;  // the connection's, not owned
  GstElement* bin = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* encoder = nullptr;
  GstPad* target = nullptr;  // the transceiver's pad in the connection
  // On the encoder's pad, else the appsrc's (the element is not owned here);
  // removed before the branch goes.
  gulong event_probe = 0;
  GstElement* event_probe_on = nullptr;
  std::atomic<bool> gate{false};
  std::atomic<double> scale_down{1.0};
  std::atomic<int> max_framerate{0};
  // The sender's maximum, and what the bandwidth estimate gave the encoder.
  std::atomic<int> max_bitrate{0};
  std::atomic<int> applied_bitrate{0};
  // What its pacer let through, as the rate adapter last measured it (on the
  // connection's thread only): bytes then, when, and the rate since; -1 unknown.
  std::uint64_t usage_bytes = 0;
  std::int64_t usage_at_us = -1;
  std::int64_t used_bps = -1;
  std::atomic<bool> keyframe_requested{false};
  // The remote's transport feedback has told of packets it received (the
  // rate adapter sets it): what is sent from then on gets there.
  std::atomic<bool> remote_receives{false};
  // How long the encoder holds keyframe requests after one, from the size of
  // its last keyframe (tune_key_requests, on the connection's thread); none
  // for an encoder without the hold.
  std::shared_ptr<KeyHold> key_hold;
  std::unique_ptr<PassthroughVideoEncoder> passthrough;
  std::shared_ptr<Pacer> pacer;  // video only
  std::shared_ptr<BranchStats> stats = std::make_shared<BranchStats>();
  std::shared_ptr<MediaEngine> sending_engine;  // set while a microphone branch keeps recording on
  std::mutex detach_mu;
  bool detached = false;

  std::mutex push_mu;
  int caps_width = 0, caps_height = 0, caps_rate = 0, caps_channels = 0;
  // Halvings of the size for the encoder's bitrate; guarded by push_mu.
  bwe::HalvingsRule rate_halvings{bwe::kHalvingsHoldUs};
  // Steps of the size for the encoder's dropped frames; guarded by push_mu.
  bwe::QualitySteps quality_steps{bwe::kQualityWindowUs, bwe::kQualityUpHoldUs};
  bool keeps_size = false;  // a screen's picture is never made smaller for the rate or the encoder
  int sent_halvings = 0;    // guarded by push_mu: the rate's halvings of the last frame
  int sent_steps = 0;       // guarded by push_mu: the encoder's steps of the last frame
  int out_width = 0, out_height = 0;  // guarded by push_mu; the sent size in the appsrc's caps
  GstBuffer* black = nullptr;         // guarded by push_mu; a disabled track's frame at out size
  // The picture last sent (or that it was a disabled track's black), when,
  // and whether the remote was known to receive then, guarded by push_mu:
  // the same again is sent at most every kRepeatedPictureUs.
  std::weak_ptr<FrameData> last_picture;
  bool sent_black = false;
  bool last_picture_reached = false;
  std::int64_t last_picture_us = 0;
  std::int64_t last_push_us = 0;
  // Microphone blocks gathered into one encoder frame's worth before they go
  // in (guarded by push_mu): one wake of the branch's thread per frame.
  std::vector<std::int16_t> audio_pending;
  std::int64_t audio_pending_us = 0;  // when its first block came

 private:
  void push_video(const VideoFrame& frame);
  void push_audio(const std::int16_t* samples, int rate, std::size_t channels, std::size_t frames);
};

struct ReceiveBranch {
  ~ReceiveBranch();
  // Which transceiver a stream belongs to is known from its first packet's
  // media id; until then the branch only has its tap.
  std::weak_ptr<PcCore> pc;
  std::weak_ptr<ReceiveBranch> self;
  // Taken briefly by the RTP thread and by the connection's thread; nothing
  // is built or called under it.
  std::mutex resolve_mu;
  bool resolved = false;         // guarded by resolve_mu
  bool resolving = false;        // guarded by resolve_mu
  std::deque<GstSample*> early;  // guarded by resolve_mu; packets before the decoder exists
  static constexpr std::size_t kEarlyPackets = 64;
  CapsPtr caps;
  MediaType kind = MediaType::Audio;
  std::weak_ptr<TransceiverState> state;
  GstElement* pipeline = nullptr;  // the connection's, not owned
  GstElement* tap = nullptr;       // the appsink inside the connection
  GstElement* decode = nullptr;  // the decode pipeline
  GstElement* decode_src = nullptr;
  GSource* bus_source = nullptr;
  std::atomic<bool> failed{false};
  std::shared_ptr<TrackCore> track;
  std::shared_ptr<BranchStats> stats = std::make_shared<BranchStats>();
};

// Builds, rebuilds or removes the send branch of a transceiver to match its
// track, direction, encodings and negotiated codec.
void update_send_branch(PcCore& pc, TransceiverState& state);
// A received stream appeared on `pad` (a GStreamer streaming thread).
void start_receive_branch(const std::shared_ptr<PcCore>& pc, GstPad* pad);

}  // namespace rtc_bridge::impl
