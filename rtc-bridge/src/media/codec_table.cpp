/*
 * Holds the fixed table of codecs and answers questions about it: which ones the installed
 * GStreamer elements can run, which one has a given name, and how one looks as RTP caps or as a
 * capability record. The table is built on first use and never changes, so the entry pointers
 * handed out stay valid while the program runs. Element lookups are not cached here; each call
 * asks the GStreamer registry again.
 */
#include "media/codec_table.hpp"

#include <algorithm>

#include "webrtc/bridge_log.hpp"

namespace rtc_bridge::impl {
namespace {

std::vector<RtcpFeedback> video_feedback() {
  return {{RtcpFeedbackType::Ccm, true, RtcpFeedbackMessageType::Fir},
          {RtcpFeedbackType::Nack, false, RtcpFeedbackMessageType::GenericNack},
          {RtcpFeedbackType::Nack, true, RtcpFeedbackMessageType::Pli},
          {RtcpFeedbackType::TransportCc, false, RtcpFeedbackMessageType::GenericNack}};
}

bool element_installed(const std::string& name) {
  // The registry can only be searched once GStreamer is initialised.
  impl::ensure_gstreamer();
  GstElementFactory* factory = gst_element_factory_find(name.c_str());
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

const std::vector<CodecEntry>& all_codecs() {
  static const std::vector<CodecEntry> codecs = {
      {"OPUS", MediaType::Audio, 111, 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}},
       {{RtcpFeedbackType::TransportCc, false, RtcpFeedbackMessageType::GenericNack}},
       "opusenc", "opusdec", "rtpopuspay", "rtpopusdepay", ""},
      {"VP8", MediaType::Video, 96, 90000, 0, {}, video_feedback(), "vp8enc", "vp8dec", "rtpvp8pay",
       "rtpvp8depay", ""},
      {"VP9", MediaType::Video, 98, 90000, 0, {{"profile-id", "0"}}, video_feedback(), "vp9enc",
       "vp9dec", "rtpvp9pay", "rtpvp9depay", ""},
      {"H264", MediaType::Video, 102, 90000, 0,
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}},
       video_feedback(), "openh264enc|x264enc", "openh264dec|avdec_h264", "rtph264pay",
       "rtph264depay", "h264parse"},
  };
  return codecs;
}

std::string installed_element(std::string_view alternatives) {
  std::size_t start = 0;
  // For "openh264enc|x264enc" the names start at 0 and 12; the second ends at the length, 19, so
  // start becomes 20 and the loop stops. Empty names are skipped.
  while (start <= alternatives.size()) {
    auto end = alternatives.find('|', start);
    if (end == std::string_view::npos) end = alternatives.size();
    std::string name(alternatives.substr(start, end - start));
    if (!name.empty() && element_installed(name)) return name;
    start = end + 1;
  }
  return {};
}

std::vector<const CodecEntry*> available_codecs(MediaType kind) {
  std::vector<const CodecEntry*> out;
  for (const auto& c : all_codecs()) {
    if (c.kind != kind) continue;
    // An empty parser field means the codec needs none; the other four elements are required.
    const bool parser_ok = c.parser.empty() || !installed_element(c.parser).empty();
    if (!installed_element(c.encoder).empty() && !installed_element(c.decoder).empty() &&
        !installed_element(c.payloader).empty() && !installed_element(c.depayloader).empty() &&
        parser_ok)
      out.push_back(&c);
  }
  return out;
}

const CodecEntry* find_codec(std::string_view name) {
  for (const auto& c : all_codecs()) {
    // The sizes are compared first because std::equal reads as many characters from `name` as the
    // table's name has.
    if (c.name.size() == name.size() &&
        std::equal(c.name.begin(), c.name.end(), name.begin(),
                   [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); }))
      return &c;
  }
  return nullptr;
}

// The caller owns the returned structure. Only a negative payload type selects the table's own, so
// 0 remains usable as a real one.
GstStructure* rtp_caps_structure(const CodecEntry& codec, int payload_type) {
  GstStructure* s = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, codec.kind == MediaType::Audio ? "audio" : "video",
      "encoding-name", G_TYPE_STRING, codec.name.c_str(), "clock-rate", G_TYPE_INT, codec.clock_rate,
      "payload", G_TYPE_INT, payload_type < 0 ? codec.payload_type : payload_type, nullptr);
  if (codec.channels > 0)
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(),
                      nullptr);
  for (const auto& kv : codec.fmtp)
    gst_structure_set(s, kv.key.c_str(), G_TYPE_STRING, kv.value.c_str(), nullptr);
  return s;
}

RtpCodecCapability capability_of(const CodecEntry& codec) {
  RtpCodecCapability cap;
  // The table's upper-case "OPUS" becomes "opus" here, which gives the MIME type "audio/opus"; the
  // video names stay as they are, as in "video/VP8".
  cap.name = codec.name == "OPUS" ? "opus" : codec.name;
  cap.kind = codec.kind;
  cap.mime_type = std::string(codec.kind == MediaType::Audio ? "audio/" : "video/") + cap.name;
  cap.has_clock_rate = true;
  cap.clock_rate = codec.clock_rate;
  cap.has_preferred_payload_type = true;
  cap.preferred_payload_type = codec.payload_type;
  if (codec.channels > 0) {
    cap.has_num_channels = true;
    cap.num_channels = codec.channels;
  }
  cap.rtcp_feedback = codec.feedback;
  cap.parameters = codec.fmtp;
  return cap;
}

}  // namespace rtc_bridge::impl
