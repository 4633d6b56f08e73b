/*
 * Reads one media section of an SDP description into RtpParameters, and compares two sets of them
 * to decide whether a change is refused. describe_media makes an entry for each payload type on
 * the m-line, fills the entries from the attribute lines with the help of split_ws, to_int and
 * feedback_of, then copies the named ones out. check_parameter_change works on such records alone,
 * without SDP, and returns the first refusal it meets. No state is kept between calls.
 */
#include "rtp/rtp_parameters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace rtc_bridge::impl {
namespace {

// Runs of spaces count as one separator, so a string of spaces alone gives an empty list. A tab
// stays inside its field.
std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads the leading digits and ignores what follows: "96x" gives 96. from_chars leaves v alone
// when there are no digits or the number does not fit, so both cases give 0.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Takes the fields after the payload type. Types not listed here give nullopt, and the caller
// leaves them out of the codec's feedback.
std::optional<RtcpFeedback> feedback_of(const std::vector<std::string>& f) {
  if (f.empty()) return std::nullopt;
  RtcpFeedback fb;
  if (f[0] == "nack") {
    fb.feedback_type = RtcpFeedbackType::Nack;
    if (f.size() > 1 && f[1] == "pli") {
      fb.has_message_type = true;
      fb.message_type = RtcpFeedbackMessageType::Pli;
    } else {
      fb.has_message_type = true;
      fb.message_type = RtcpFeedbackMessageType::GenericNack;
    }
  } else if (f[0] == "ccm") {
    fb.feedback_type = RtcpFeedbackType::Ccm;
    fb.has_message_type = true;
    fb.message_type = RtcpFeedbackMessageType::Fir;
  } else if (f[0] == "goog-remb") {
    fb.feedback_type = RtcpFeedbackType::Remb;
  } else if (f[0] == "transport-cc") {
    fb.feedback_type = RtcpFeedbackType::TransportCc;
  } else if (f[0] == "goog-lntf") {
    fb.feedback_type = RtcpFeedbackType::Lntf;
  } else {
    return std::nullopt;
  }
  return fb;
}

RtcError refusal(RtcErrorType type, std::string message) { return RtcError::make(type, std::move(message)); }

}  // namespace

void describe_media(const GstSDPMessage* sdp, const std::string& mid, RtpParameters& out) {
  // Set before the early returns, so the caller gets its mid back even when no section matches.
  // The lists in out are appended to, not cleared.
  out.mid = mid;
  if (!sdp || mid.empty()) return;
  const GstSDPMedia* media = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const auto* m = gst_sdp_message_get_media(sdp, i);
    const gchar* v = gst_sdp_media_get_attribute_val(m, "mid");
    if (v && mid == v) media = m;
  }
  if (!media) return;
  const std::string kind_text = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
  const MediaType kind = kind_text == "video" ? MediaType::Video : MediaType::Audio;
  // by_pt finds the entry an attribute line refers to; order keeps the m-line's sequence, which a
  // map sorted by payload type would lose.
  std::map<int, RtpCodecParameters> by_pt;
  std::vector<int> order;
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    const int pt = to_int(gst_sdp_media_get_format(media, i));
    RtpCodecParameters c;
    c.payload_type = pt;
    c.kind = kind;
    by_pt[pt] = c;
    order.push_back(pt);
  }
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const auto* a = gst_sdp_media_get_attribute(media, i);
    if (!a->key) continue;
    const std::string key = a->key;
    const std::string value = a->value ? a->value : "";
    const auto f = split_ws(value);
    if (key == "rtpmap" && f.size() >= 2) {
      auto it = by_pt.find(to_int(f[0]));
      if (it == by_pt.end()) continue;
      const std::string enc = f[1];
      // "opus/48000/2" splits at the first slash into the name opus and the rest "48000/2", then
      // at the second into clock rate 48000 and 2 channels. Without a second slash the whole rest
      // is the clock rate and num_channels stays unset.
      const auto slash = enc.find('/');
      it->second.name = enc.substr(0, slash);
      if (it->second.name == "OPUS") it->second.name = "opus";
      it->second.mime_type = kind_text + "/" + it->second.name;
      if (slash != std::string::npos) {
        const auto rest = enc.substr(slash + 1);
        const auto slash2 = rest.find('/');
        it->second.has_clock_rate = true;
        it->second.clock_rate = to_int(rest.substr(0, slash2));
        if (slash2 != std::string::npos) {
          it->second.has_num_channels = true;
          it->second.num_channels = to_int(rest.substr(slash2 + 1));
        }
      }
    } else if (key == "fmtp" && f.size() >= 2) {
      auto it = by_pt.find(to_int(f[0]));
      if (it == by_pt.end()) continue;
      std::map<std::string, std::string> params;
      // Cut from the raw value, since the split fields have lost their spacing: "111 minptime=10;
      // useinbandfec=1" leaves "minptime=10; useinbandfec=1".
      std::string list = value.substr(value.find(' ') + 1);
      std::size_t start = 0;
      while (start < list.size()) {
        auto end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        auto item = list.substr(start, end - start);
        // Drops the space after a semicolon. An item of nothing but spaces gives npos, so the
        // erase empties it and the next check skips it.
        item.erase(0, item.find_first_not_of(' '));
        const auto eq = item.find('=');
        // emplace keeps the first value of a repeated name. An item without '=' is stored as a
        // name with an empty value.
        if (!item.empty()) params.emplace(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        start = end + 1;
      }
      for (auto& [k, v] : params) it->second.parameters.push_back({k, v});
    } else if (key == "rtcp-fb" && f.size() >= 2) {
      auto it = by_pt.find(to_int(f[0]));
      if (it == by_pt.end()) continue;
      if (auto fb = feedback_of({f.begin() + 1, f.end()})) it->second.rtcp_feedback.push_back(*fb);
    } else if (key == "extmap" && f.size() >= 2) {
      RtpExtension e;
      e.id = to_int(f[0]);
      e.uri = f[1];
      out.header_extensions.push_back(e);
    } else if (key == "rtcp-rsize") {
      out.rtcp.reduced_size = true;
    } else if (key == "ssrc" && f.size() >= 2 && f[1].rfind("cname:", 0) == 0 && out.rtcp.cname.empty()) {
      // 6 is the length of "cname:". The first cname found is kept, whichever SSRC it belongs to.
      out.rtcp.cname = f[1].substr(6);
    }
  }
  // Formats that got no name from an rtpmap line are left out: with formats 111 and 0 and an
  // rtpmap for 111 alone, only 111 is reported.
  for (int pt : order)
    if (!by_pt[pt].name.empty()) out.codecs.push_back(by_pt[pt]);
}

RtpEncodingParameters default_encoding(std::uint32_t ssrc) {
  RtpEncodingParameters e;
  e.has_ssrc = ssrc != 0;
  e.ssrc = ssrc;
  return e;
}

std::optional<RtcError> check_parameter_change(const RtpParameters& current, const RtpParameters& next,
                                               MediaType kind) {
  // Has to come first, because the loop below indexes both lists with the same i.
  if (next.encodings.size() != current.encodings.size())
    return refusal(RtcErrorType::InvalidModification,
                   "Attempted to set RtpParameters with different encoding count");
  for (std::size_t i = 0; i < next.encodings.size(); ++i) {
    const auto& a = current.encodings[i];
    const auto& b = next.encodings[i];
    if (a.has_ssrc != b.has_ssrc || (a.has_ssrc && a.ssrc != b.ssrc))
      return refusal(RtcErrorType::InvalidModification, "Attempted to set RtpParameters with modified SSRC");
    // Written as !(x > 0) so that NaN is refused too; x <= 0 would let it through. The next two
    // checks use the same form.
    if (!(b.bitrate_priority > 0.0))
      return refusal(RtcErrorType::InvalidRange,
                     "Attempted to set RtpParameters bitrate_priority to an invalid number. "
                     "bitrate_priority must be > 0.");
    if (b.has_scale_resolution_down_by && !(b.scale_resolution_down_by >= 1.0))
      return refusal(RtcErrorType::InvalidRange,
                     "Attempted to set RtpParameters scale_resolution_down_by to an invalid value. "
                     "scale_resolution_down_by must be >= 1.0");
    if (b.has_max_framerate && !(b.max_framerate >= 0.0))
      return refusal(RtcErrorType::InvalidRange,
                     "Attempted to set RtpParameters max_framerate to an invalid value. "
                     "max_framerate must be >= 0.0");
    if (b.has_min_bitrate_bps && b.has_max_bitrate_bps && b.min_bitrate_bps > b.max_bitrate_bps)
      return refusal(RtcErrorType::InvalidRange,
                     "Attempted to set RtpParameters min bitrate larger than max bitrate.");
    if (b.has_num_temporal_layers && (b.num_temporal_layers < 1 || b.num_temporal_layers > 4))
      return refusal(RtcErrorType::InvalidRange,
                     "Attempted to set RtpParameters with invalid number of temporal layers.");
    // The one check that depends on kind: audio may not set a mode at all, video only L1T1.
    if (b.has_scalability_mode && (kind != MediaType::Video || b.scalability_mode != "L1T1"))
      return refusal(RtcErrorType::UnsupportedOperation,
                     "Attempted to set RtpParameters with unsupported scalability mode.");
  }
  const auto& r1 = current.rtcp;
  const auto& r2 = next.rtcp;
  if (r1.has_ssrc != r2.has_ssrc || r1.ssrc != r2.ssrc || r1.cname != r2.cname ||
      r1.reduced_size != r2.reduced_size || r1.mux != r2.mux)
    return refusal(RtcErrorType::InvalidModification,
                   "Attempted to set RtpParameters with modified RTCP parameters");
  // With both end iterators given, std::equal is also false for different lengths. It compares in
  // order, so the same extensions in another sequence count as modified.
  const bool same_ext = std::equal(
      current.header_extensions.begin(), current.header_extensions.end(), next.header_extensions.begin(),
      next.header_extensions.end(), [](const RtpExtension& x, const RtpExtension& y) {
        return x.uri == y.uri && x.id == y.id && x.encrypt == y.encrypt;
      });
  if (!same_ext)
    return refusal(RtcErrorType::InvalidModification,
                   "Attempted to set RtpParameters with modified header extensions");
  return std::nullopt;
}

}  // namespace rtc_bridge::impl
