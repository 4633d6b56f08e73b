/*
 * Takes frames that are already encoded through an encoder's interface and hands their bytes to
 * the registered callback. Each frame is checked for its buffer type and codec, carries newly set
 * rates back to its source, and then passes the gap rule, which holds delta frames until a
 * keyframe once the chain is broken. AV1 units are also normalised and given a sequence header
 * where a keyframe lacks one. A callback has to be registered before encoding. Only the rates are
 * exchanged under a lock; calls that touch the other state must not overlap.
 */
#include "codecs/passthrough_encoder.hpp"

#include "rtc_bridge/av1.hpp"
#include "rtc_bridge/encoded_frame.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace {

constexpr std::string_view kPassthroughTag = "src/passthrough_video_encoder.cpp";

// There is no default case, so compilers that check switches over enums can point out a new codec
// that is not mapped. A value outside the enum gives nothing, and encode refuses the frame.
std::optional<VideoCodecType> codec_of(EncodedCodec c) {
  switch (c) {
    case EncodedCodec::H264: return VideoCodecType::H264;
    case EncodedCodec::H265: return VideoCodecType::H265;
    case EncodedCodec::VP8: return VideoCodecType::Vp8;
    case EncodedCodec::VP9: return VideoCodecType::Vp9;
    case EncodedCodec::AV1: return VideoCodecType::Av1;
  }
  return std::nullopt;
}

}  // namespace

// The codec is read from `format_` because `format` has been moved from by then. Members are
// initialised in the order of their declaration, so `format_` has to stay declared before
// `codec_`.
PassthroughVideoEncoder::PassthroughVideoEncoder(SdpVideoFormat format)
    : format_(std::move(format)), codec_(CodecTypeFromFormatName(format_.name)) {}

// Missing settings or another codec are refused before anything is changed, so earlier settings
// survive a failed call.
int PassthroughVideoEncoder::init_encode(const VideoCodecSettings* settings) {
  if (!settings || settings->codec != codec_) return kCodecErrParameter;
  settings_ = *settings;
  // A sequence header kept from before must not be inserted into keyframes of the newly configured
  // stream.
  av1_sequence_header_.clear();
  if (codec_ == VideoCodecType::Av1 && settings_->scalability_mode.empty()) settings_->scalability_mode = "L1T1";
  return kCodecOk;
}

int PassthroughVideoEncoder::register_encode_complete_callback(EncodedImageCallback* callback) {
  callback_ = callback;
  return kCodecOk;
}

// After this, encode returns kCodecUninitialized until a callback is registered again.
int PassthroughVideoEncoder::release() {
  callback_ = nullptr;
  return kCodecOk;
}

// Only stores the values; encode passes them on with the next frame that gets through its checks.
// Of two calls between frames, the later one wins.
void PassthroughVideoEncoder::set_rates(std::uint64_t bitrate_bps, double framerate_fps) {
  std::lock_guard lock(rates_mu_);
  pending_bitrate_ = bitrate_bps;
  pending_framerate_ = framerate_fps;
  rates_changed_ = true;
}

// Native handles are declared because encode accepts no other kind of buffer. Scaling is off since
// the bytes go out at the size they were encoded in.
EncoderInfo PassthroughVideoEncoder::encoder_info() const {
  EncoderInfo info;
  info.implementation_name = "Qev pre-encoded passthrough";
  info.scaling_settings_on = false;
  info.supports_native_handle = true;
  info.trusted_rate_controller = true;
  return info;
}

// The gap rule: a delta frame goes on only while forwarding and only right
// after the previous frame of the same source.
bool PassthroughVideoEncoder::held(bool keyframe, const EncodedVideoFrameBuffer& buffer) {
  // After frame 7 of source 1, only frame 8 of source 1 continues the chain; frame 9, a repeated 7
  // or a frame 8 of source 2 breaks it. The first frame ever seen is not contiguous either.
  const bool contiguous = has_last_frame_ && buffer.source_id == last_source_ && buffer.frame_id == last_frame_id_ + 1;
  // The position moves on for held frames too. Being contiguous again is therefore not enough to
  // resume: after a gap, `forwarding_` stays false until a keyframe sets it.
  has_last_frame_ = true;
  last_source_ = buffer.source_id;
  last_frame_id_ = buffer.frame_id;
  const bool was_forwarding = forwarding_;
  forwarding_ = keyframe || (was_forwarding && contiguous);
  // Logged only on the change from forwarding to holding, so once per gap and not for each held
  // frame.
  if (was_forwarding && !forwarding_)
    impl::bridge_log(Severity::Info, kPassthroughTag,
                     "PassthroughVideoEncoder: frame gap before encoder; holding delta frames until the next keyframe");
  return !forwarding_;
}

// A frame refused by the checks ahead of held() does not move the remembered position. If frame 8
// is refused after 7, a delta frame 9 counts as a gap and is held.
int PassthroughVideoEncoder::encode(const VideoFrame& frame, bool keyframe_requested) {
  if (!callback_) {
    impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder callback is not registered");
    return kCodecUninitialized;
  }
  // The cast gives null for a missing buffer as well as for one of another class, and the type is
  // asked for only after that test.
  auto* buffer = dynamic_cast<EncodedVideoFrameBuffer*>(frame.buffer().get());
  if (!buffer || frame.buffer()->type() != VideoFrameBufferType::Native) {
    impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder received a non-encoded frame buffer");
    return kCodecErrParameter;
  }
  const auto codec = codec_of(buffer->codec());
  if (!codec || *codec != codec_) {
    impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder frame codec does not match sender codec");
    return kCodecErrParameter;
  }
  // The rates are copied out first, so that the encoder's lock is released before the source's
  // lock is taken and the two are never nested here.
  std::optional<std::pair<std::uint64_t, double>> rates;
  {
    std::lock_guard lock(rates_mu_);
    if (rates_changed_) rates = std::make_pair(pending_bitrate_, pending_framerate_);
    rates_changed_ = false;
  }
  if (rates && buffer->rates()) {
    std::lock_guard lock(buffer->rates()->mu);
    buffer->rates()->bitrate_bps = rates->first;
    buffer->rates()->framerate_fps = rates->second;
    buffer->rates()->changed = true;
  }
  const bool keyframe = buffer->kind() == EncodedFrameKind::Key;
  auto request_keyframe = [&] {
    if (buffer->keyframe_request()) buffer->keyframe_request()->store(true);
  };
  // A delta frame cannot be turned into a keyframe here, so the request goes to the source through
  // a flag on the buffer, and this frame still takes its normal way.
  if (keyframe_requested && !keyframe) request_keyframe();
  if (held(keyframe, *buffer)) {
    // Each held frame repeats the request. The drop is reported to the callback, and the call
    // counts as a success, since holding is not an error.
    request_keyframe();
    callback_->on_frame_dropped(frame.rtp_timestamp(), 0, true);
    return kCodecOk;
  }
  if (!buffer->bytes() || buffer->bytes()->empty()) {
    impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder received an empty frame");
    // held() has already counted this frame as sent on. Clearing the flag makes the delta frames
    // that build on it wait for a keyframe; the failures further down do the same.
    forwarding_ = false;
    return kCodecErrParameter;
  }
  std::shared_ptr<const std::vector<std::uint8_t>> payload = buffer->bytes();
  if (codec_ == VideoCodecType::Av1) {
    // The source's bytes are shared and const, so AV1 changes are made on a copy. Other codecs
    // pass the original buffer on without copying.
    Bytes unit(payload->begin(), payload->end());
    NormalizeAv1AccessUnit(unit);
    Bytes header;
    // The latest sequence header seen is kept. If one keyframe brings a header and a later one
    // comes without, the later one gets the kept copy; delta frames are left without.
    if (ExtractAv1SequenceHeader(unit, header))
      av1_sequence_header_ = std::move(header);
    else if (keyframe && !av1_sequence_header_.empty())
      InsertAv1SequenceHeader(unit, av1_sequence_header_);
    if (!IsAv1Packetizable(unit)) {
      impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize");
      forwarding_ = false;
      return kCodecErrParameter;
    }
    payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit));
  }
  EncodedImage image;
  image.data = payload;
  image.width = buffer->width();
  image.height = buffer->height();
  image.rtp_timestamp = frame.rtp_timestamp();
  // Microseconds to whole milliseconds, the rest cut off: 1,234,567 becomes 1234.
  image.capture_time_ms = frame.timestamp_us() / 1000;
  image.rotation = frame.rotation();
  image.keyframe = keyframe;
  CodecSpecificInfo info;
  info.codec = codec_;
  switch (codec_) {
    case VideoCodecType::Vp9:
      // A VP9 keyframe refers to no earlier picture and carries the stream's size data; a delta
      // frame is described as predicted from one reference.
      info.vp9_inter_pic_predicted = !keyframe;
      info.vp9_ss_data_available = keyframe;
      info.vp9_width = static_cast<std::uint16_t>(buffer->width());
      info.vp9_height = static_cast<std::uint16_t>(buffer->height());
      info.vp9_num_ref_pics = keyframe ? 0 : 1;
      break;
    case VideoCodecType::H264: info.h264_packetization_mode = 0; break;
    case VideoCodecType::Av1: info.av1_scalability_mode = "L1T1"; break;
    default: break;
  }
  const int rc = callback_->on_encoded_image(image, info);
  if (rc != 0) {
    impl::bridge_log(Severity::Error, kPassthroughTag, "PassthroughVideoEncoder callback failed " + std::to_string(rc));
    forwarding_ = false;
    return kCodecError;
  }
  return kCodecOk;
}

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory() {
  formats_ = {
      {"VP8", {}, {}},
      {"VP9", {{"profile-id", "0"}}, {}},
      {"AV1", {{"level-idx", "5"}, {"profile", "0"}, {"tier", "0"}}, {"L1T1"}},
      {"H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}, {}},
      {"H265", {}, {}},
      {"HEVC", {}, {}},
  };
}

// Compares codec types only, so an H264 format with another profile than the listed one is still
// supported. Names that map to the generic type are refused before the search, and only AV1 is
// held to the "L1T1" mode.
PassthroughVideoEncoderFactory::Support PassthroughVideoEncoderFactory::QueryCodecSupport(
    const SdpVideoFormat& format, const std::optional<std::string>& scalability_mode) const {
  const auto type = CodecTypeFromFormatName(format.name);
  if (type == VideoCodecType::Generic) return {};
  for (const auto& f : formats_) {
    if (CodecTypeFromFormatName(f.name) != type) continue;
    if (format.name == "AV1" && scalability_mode && *scalability_mode != "L1T1") return {};
    return {true, true};
  }
  return {};
}

// Gives null for an unsupported codec, which the encoder factory reads as pass-through being
// unavailable.
std::unique_ptr<PassthroughVideoEncoder> PassthroughVideoEncoderFactory::Create(const SdpVideoFormat& format) const {
  if (!QueryCodecSupport(format, std::nullopt).supported) return nullptr;
  return std::make_unique<PassthroughVideoEncoder>(format);
}

}  // namespace rtc_bridge
