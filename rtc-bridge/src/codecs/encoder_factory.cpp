/*
 * Answers which video formats can be sent and received and picks what serves each one. Encoder
 * requests may carry a backend parameter: it is parsed and stripped first, the bare format is
 * matched against the software codec list, and a "preencoded" request goes to the pass-through
 * factory instead. The format lists are rebuilt on each call from the codec table, while the
 * decoder side probes H.264 once, at construction, and its later answers rest on that result.
 * Choices name GStreamer elements; no encoder or decoder that will carry media is built here.
 */
#include "codecs/encoder_factory.hpp"

#include <atomic>
#include <cstdlib>

#include "gst/webrtc_gst.hpp"
#include "media/codec_table.hpp"
#include "webrtc/bridge_log.hpp"

namespace rtc_bridge {
namespace {

constexpr std::string_view kEncoderTag = "src/video_encoder_factory.cpp";
constexpr std::string_view kDecoderTag = "src/video_decoder_factory.cpp";

// Copies a codec table entry into a format, its fmtp pairs becoming parameters. The third field
// stays empty, unlike the pass-through factory's AV1 entry, which lists "L1T1" there.
SdpVideoFormat format_of(const impl::CodecEntry& c) {
  SdpVideoFormat f{c.name, {}, {}};
  for (const auto& kv : c.fmtp) f.parameters[kv.key] = kv.value;
  return f;
}

}  // namespace

// These texts are the values of the backend parameter: WithEncoderBackend writes them and
// ParseEncoderBackend compares against them, so changing one changes what requests are understood.
// Preencoded has no case of its own and is served by the default.
const char* EncoderBackendName(EncoderBackend kind) {
  switch (kind) {
    case EncoderBackend::Auto: return "auto";
    case EncoderBackend::Software: return "software";
    case EncoderBackend::Hardware: return "hardware";
    case EncoderBackend::Nvenc: return "nvenc";
    case EncoderBackend::Vaapi: return "vaapi";
    case EncoderBackend::VideoToolbox: return "videotoolbox";
    default: return "preencoded";
  }
}

// Nothing comes back both for a missing parameter and for a text that is not recognised, so
// callers treat the two alike. Auto is left out of the loop, which makes "auto" the same as no
// request. The comparison is exact: "nvenc" is found, "NVENC" is not.
std::optional<EncoderBackend> ParseEncoderBackend(const SdpVideoFormat& format) {
  auto it = format.parameters.find(kEncoderBackendParameter);
  if (it == format.parameters.end()) return std::nullopt;
  for (auto k : {EncoderBackend::Software, EncoderBackend::Hardware, EncoderBackend::Nvenc, EncoderBackend::Vaapi,
                 EncoderBackend::VideoToolbox, EncoderBackend::Preencoded})
    if (it->second == EncoderBackendName(k)) return k;
  return std::nullopt;
}

// The software formats do not carry the backend parameter, so requests are stripped before they
// are matched or stored in a choice. A format without the parameter comes back unchanged.
SdpVideoFormat StripEncoderBackend(const SdpVideoFormat& format) {
  SdpVideoFormat out = format;
  out.parameters.erase(kEncoderBackendParameter);
  return out;
}

// Replaces a backend the format already names.
SdpVideoFormat WithEncoderBackend(const SdpVideoFormat& format, EncoderBackend kind) {
  SdpVideoFormat out = format;
  out.parameters[kEncoderBackendParameter] = EncoderBackendName(kind);
  return out;
}

VideoEncoderFactory::VideoEncoderFactory(std::optional<std::string> preferred) {
  if (!preferred) return;
  // No hardware encoder is built in: every value only produces a warning.
  if (*preferred == "nvenc")
    impl::bridge_log(Severity::Warning, kEncoderTag,
                     "QEV_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back "
                     "to other encoders.");
  else if (*preferred == "vaapi")
    impl::bridge_log(Severity::Warning, kEncoderTag,
                     "QEV_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling back "
                     "to other encoders.");
  else
    impl::bridge_log(Severity::Warning, kEncoderTag,
                     "Ignoring invalid QEV_PREFERRED_HW_ENCODER=\"" + *preferred +
                         "\"; expected \"nvenc\" or \"vaapi\".");
}

VideoEncoderFactory VideoEncoderFactory::from_environment() {
  // An unset variable passes nothing and stays silent; one that is set ends in one of the
  // constructor's warnings. The value is not stored, so it has no effect on later choices.
  const char* value = std::getenv("QEV_PREFERRED_HW_ENCODER");
  return VideoEncoderFactory(value ? std::optional<std::string>(value) : std::nullopt);
}

std::vector<SdpVideoFormat> VideoEncoderFactory::software_formats() const {
  std::vector<SdpVideoFormat> out;
  for (const auto* c : impl::available_codecs(MediaType::Video)) out.push_back(format_of(*c));
  return out;
}

// Software formats come first, then those pass-through formats whose codec also has a software
// entry. A codec that only the pass-through sender could serve is therefore not offered: without a
// software entry for H265, the pass-through H265 is left out.
std::vector<SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
  auto out = software_formats();
  // The names are checked against this copy, so that an added pass-through format cannot vouch for
  // another one. Duplicates are checked against the growing `out` instead, by whole format, which
  // lets the same codec appear twice with different parameters.
  const auto software = out;
  for (const auto& f : passthrough_.GetSupportedFormats()) {
    bool named = false, listed = false;
    for (const auto& s : software) named = named || SameCodecName(s.name, f.name);
    for (const auto& o : out) listed = listed || o == f;
    if (named && !listed) out.push_back(f);
  }
  return out;
}

std::vector<SdpVideoFormat> VideoEncoderFactory::GetImplementations() const {
  std::vector<SdpVideoFormat> out;
  for (const auto& f : software_formats()) out.push_back(WithEncoderBackend(f, EncoderBackend::Software));
  return out;
}

// Support is answered from the lists alone; no element is looked up by name here as
// create_internal does.
CodecSupport VideoEncoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                    const std::optional<std::string>& scalability_mode) const {
  const auto kind = ParseEncoderBackend(format);
  const auto stripped = StripEncoderBackend(format);
  const auto software = software_formats();
  // A missing scalability mode passes, as does "L1T1"; "L3T3" gives unsupported even where the
  // codec itself matches. Software is not reported as power efficient.
  auto software_answer = [&]() -> CodecSupport {
    auto match = FuzzyMatchSdpVideoFormat(software, stripped);
    if (!match) return {};
    // The software encoders here carry one layer only.
    if (scalability_mode && *scalability_mode != "L1T1") return {};
    return {true, false};
  };
  if (kind == EncoderBackend::Software) {
    auto a = software_answer();
    if (a.supported) return a;
  } else if (kind == EncoderBackend::Preencoded) {
    // Pre-encoded support depends on the codec name alone: neither the parameters nor the
    // scalability mode are looked at.
    for (const auto& f : passthrough_.GetSupportedFormats())
      if (SameCodecName(f.name, stripped.name)) return {true, true};
  }
  // Requests without a backend and those for a hardware one get the software answer, in line with
  // create_internal, which falls back to software for them.
  return software_answer();
}

// Tries the requested backend first, then any software match. The one request that does not fall
// back is "preencoded", which ends in a pass-through choice or in nothing.
std::optional<EncoderChoice> VideoEncoderFactory::create_internal(const SdpVideoFormat& format) const {
  const auto kind = ParseEncoderBackend(format);
  const auto stripped = StripEncoderBackend(format);
  const auto software = software_formats();
  // Callers pass the matched entry of the software list, so the choice carries that entry's
  // parameters and not those requested. Nothing comes back when the codec is unknown or none of
  // its encoder elements is installed.
  auto make_software = [&](const SdpVideoFormat& f) -> std::optional<EncoderChoice> {
    const auto* codec = impl::find_codec(f.name);
    if (!codec) return std::nullopt;
    const std::string element = impl::installed_element(codec->encoder);
    if (element.empty()) return std::nullopt;
    return EncoderChoice{EncoderChoice::Kind::Software, element, f, true};
  };
  if (kind == EncoderBackend::Software) {
    if (auto match = FuzzyMatchSdpVideoFormat(software, stripped))
      if (auto e = make_software(*match)) return e;
  } else if (kind) {
    // The backend list holds the pass-through factory alone.
    if (*kind == EncoderBackend::Preencoded) {
      for (const auto& f : passthrough_.GetSupportedFormats()) {
        if (!SameCodecName(f.name, stripped.name)) continue;
        // The encoder made here is thrown away at once; it only shows that one can be made. The
        // choice keeps the requested format without its backend parameter.
        if (passthrough_.Create(stripped))
          return EncoderChoice{EncoderChoice::Kind::Passthrough, "", stripped, false};
      }
      impl::bridge_log(Severity::Error, kEncoderTag,
                       "Pre-encoded pass-through encoder is unavailable for " + stripped.name +
                           "; refusing to fall back to a real encoder.");
      // A real encoder drops pre-encoded frames, so a fallback here would give a sender that sends
      // no picture.
      return std::nullopt;
    }
  }
  // Reached by a software request that found no match or element, and by each hardware request.
  // For example, "nvenc" on a VP8 format logs this and then gets the software VP8 encoder, if one
  // is installed.
  if (kind && *kind != EncoderBackend::Auto)
    impl::bridge_log(Severity::Warning, kEncoderTag,
                     std::string("Requested video encoder backend ") + EncoderBackendName(*kind) + " is unavailable for " +
                         stripped.name + "; falling back to another compatible encoder.");
  if (auto match = FuzzyMatchSdpVideoFormat(software, stripped)) return make_software(*match);
  impl::bridge_log(Severity::Error, kEncoderTag, "No VideoEncoder found for " + stripped.name);
  return std::nullopt;
}

// The format has to be in the supported list before a backend is considered. The guard is off only
// for an explicit "preencoded" request; a format that names no backend compares unequal to it and
// stays guarded.
std::optional<EncoderChoice> VideoEncoderFactory::Create(const SdpVideoFormat& format) const {
  if (!IsCodecInList(format, GetSupportedFormats())) return std::nullopt;
  auto choice = create_internal(format);
  if (choice) choice->guarded = ParseEncoderBackend(format) != EncoderBackend::Preencoded;
  return choice;
}

bool note_preencoded_frame_at_real_encoder() {
  static std::atomic<bool> warned{false};
  // The exchange reads and sets the flag in one step, so of several threads arriving together
  // exactly one logs and gets true.
  if (warned.exchange(true)) return false;
  impl::bridge_log(Severity::Warning, kEncoderTag,
                   "Dropping pre-encoded access unit sent to a non pass-through encoder; waiting for the sender to "
                   "switch onto the pass-through backend");
  return true;
}

VideoDecoderFactory::VideoDecoderFactory() { probe({"openh264dec", "avdec_h264"}); }

VideoDecoderFactory::VideoDecoderFactory(std::vector<std::string> h264_decoders) { probe(h264_decoders); }

// H.264 counts as available only when a depayloader, a parser and a decoder are installed and that
// decoder reaches the READY state. Each way of failing logs its own warning and then the common
// one at the end, leaving `h264_` false.
void VideoDecoderFactory::probe(const std::vector<std::string>& candidates) {
  impl::ensure_gstreamer();
  const auto* codec = impl::find_codec("H264");
  const bool depay = codec && !impl::installed_element(codec->depayloader).empty() &&
                     !impl::installed_element(codec->parser).empty();
  std::string installed;
  // The first installed candidate wins, so the order of the list is the preference. It is the only
  // one tried: if it fails to configure, the later names are not.
  for (const auto& name : candidates)
    if (installed.empty() && !impl::installed_element(name).empty()) installed = name;
  if (installed.empty() || !depay) {
    impl::bridge_log(Severity::Warning, kDecoderTag, "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)");
  } else if (GstElement* trial = gst_element_factory_make(installed.c_str(), nullptr); !trial) {
    impl::bridge_log(Severity::Warning, kDecoderTag, "H264Decoder::Create() returned null");
  } else {
    // A new element has a floating reference; sinking it gives this function a reference of its
    // own to release. GStreamer requires an element to be back in the NULL state before its last
    // reference goes, also after a failed change to READY.
    gst_object_ref_sink(trial);
    const bool configured = gst_element_set_state(trial, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(trial, GST_STATE_NULL);
    gst_object_unref(trial);
    if (configured) {
      h264_ = true;
      h264_decoder_ = installed;
      return;
    }
    impl::bridge_log(Severity::Warning, kDecoderTag,
                     "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec");
  }
  impl::bridge_log(Severity::Warning, kDecoderTag, "Internal H264 decoder is unavailable, not advertising its formats");
}

std::vector<SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  std::vector<SdpVideoFormat> out;
  for (const auto* c : impl::available_codecs(MediaType::Video)) {
    // The codec table may list H.264 even though the probe failed, so it is filtered out here and
    // refused again in Create.
    if (c->name == "H264" && !h264_) continue;
    out.push_back(format_of(*c));
  }
  return out;
}

CodecSupport VideoDecoderFactory::QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const {
  // Reference scaling is accepted for VP9 and AV1 only; for other codecs the answer is no, whether
  // or not they can be decoded.
  if (reference_scaling && !iequals(format.name, "VP9") && !iequals(format.name, "AV1")) return {};
  return {IsCodecInList(format, GetSupportedFormats()), false};
}

std::optional<DecoderChoice> VideoDecoderFactory::Create(const SdpVideoFormat& format) const {
  for (const auto* c : impl::available_codecs(MediaType::Video)) {
    if (!iequals(c->name, format.name)) continue;
    if (c->name == "H264") {
      // Leaves the loop for the common error below, since the probe found no usable decoder.
      if (!h264_) break;
      // Uses the decoder that passed the probe, not the one the codec table names.
      return DecoderChoice{impl::installed_element(c->parser), h264_decoder_};
    }
    // An empty parser name means that the codec needs none, and it is passed on as empty without a
    // lookup.
    return DecoderChoice{c->parser.empty() ? "" : impl::installed_element(c->parser),
                         impl::installed_element(c->decoder)};
  }
  impl::bridge_log(Severity::Error, kDecoderTag, "No VideoDecoder found for " + format.name);
  return std::nullopt;
}

}  // namespace rtc_bridge
