/*
 * Carries information between SDP descriptions and the transceivers, in both directions. On the
 * way in, map_remote_media picks the remote offer or the current answer, finds each transceiver's
 * section, and stores the payload numbers and extension ids that read_media_formats takes from it.
 * On the way out, write_stream_ids matches the sections of our own description to transceivers and
 * writes their msid lines. Fields of a TransceiverState that are shared are touched under its mu,
 * while the SDP pointers and string views are borrowed and live only as long as the message they
 * came from.
 */
#include "peer_connection/negotiated.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include "codecs/video_format.hpp"
#include "media/codec_table.hpp"
#include "peer_connection/pc_core.hpp"
#include "rtc_bridge/tracks.hpp"
#include "rtp/direction.hpp"

namespace rtc_bridge::impl {
namespace {

// Succeeds only if the whole text is a number: "96" passes, "96x" and "" do not. A minus sign is
// accepted, so callers check the range, and out may already be written when the result is false.
bool to_int(std::string_view s, int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && ptr == s.data() + s.size() && !s.empty();
}

// Each payload number's rtpmap and fmtp values (after the number), the first
// of each, read in one pass over the section's attributes.
struct PayloadLines {
  // Views into the attributes of the media section, so they must not outlive it or a change to it.
  std::string_view rtpmap, fmtp;
};
std::map<int, PayloadLines> payload_lines(const GstSDPMedia* media) {
  std::map<int, PayloadLines> out;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const auto* a = gst_sdp_media_get_attribute(media, i);
    if (!a->key || !a->value) continue;
    const std::string_view key = a->key;
    if (key != "rtpmap" && key != "fmtp") continue;
    const std::string_view value = a->value;
    const auto space = value.find(' ');
    int pt = -1;
    if (space == std::string_view::npos || !to_int(value.substr(0, space), pt)) continue;
    // "96 VP8/90000" under rtpmap becomes the entry for 96 with the text "VP8/90000".
    auto& lines = out[pt];
    auto& slot = key == "rtpmap" ? lines.rtpmap : lines.fmtp;
    if (slot.empty()) slot = value.substr(space + 1);
  }
  return out;
}

// A format parameter of an fmtp value ("k=v;k=v"), or nullopt.
std::optional<std::string_view> parameter(std::string_view fmtp, std::string_view key) {
  std::size_t start = 0;
  while (start < fmtp.size()) {
    auto end = fmtp.find(';', start);
    if (end == std::string_view::npos) end = fmtp.size();
    auto item = fmtp.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    // Names match in any case, and items without "=" are passed over. In "a=1;
    // packetization-mode=1" the second item is found once its leading space is removed.
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key))
      return item.substr(eq + 1);
    start = end + 1;
  }
  return std::nullopt;
}

// Whether payload `pt` of the m-line is `codec` as our elements carry it.
bool carries(const PayloadLines& lines, const CodecEntry& codec) {
  const auto rtpmap = lines.rtpmap;
  const auto slash = rtpmap.find('/');
  if (slash == std::string_view::npos || !iequals(rtpmap.substr(0, slash), codec.name))
    return false;
  auto clock_text = rtpmap.substr(slash + 1);
  // Cuts off a channel count, which is not compared: "opus/48000/2" is checked as opus at 48000.
  clock_text = clock_text.substr(0, clock_text.find('/'));
  int clock = 0;
  if (!to_int(clock_text, clock) || clock != codec.clock_rate) return false;
  const auto fmtp = lines.fmtp;
  if (codec.name == "VP9") {
    const auto profile = parameter(fmtp, "profile-id");
    // A missing profile-id means profile 0, the VP9 default.
    return !profile || *profile == "0";
  }
  if (codec.name == "H264") {
    // Our payloader writes packetization mode 1 and our encoders a baseline profile.
    const auto mode = parameter(fmtp, "packetization-mode");
    const auto profile = parameter(fmtp, "profile-level-id");
    // The mode must be stated, because H264 without it means mode 0. A profile-level-id may be
    // absent, but if given it must start with 42: "42e01f" passes and "640c1f" does not.
    return mode && *mode == "1" &&
           (!profile || (profile->size() == 6 && iequals(profile->substr(0, 2), "42")));
  }
  return true;
}

// The id of an "a=extmap" value ("<id>[/<direction>] <uri> ...") when it names `uri`.
int extension_id(std::string_view value, std::string_view uri) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return 0;
  auto rest = value.substr(space + 1);
  if (rest.substr(0, rest.find(' ')) != uri) return 0;
  int id = 0;
  // Only the one-byte header form (ids 1 to 14) is read and written here.
  if (!to_int(value.substr(0, std::min(space, value.find('/'))), id) || id < 1 || id > 14) return 0;
  return id;
}

}  // namespace

MediaFormats read_media_formats(const GstSDPMedia* media, MediaType kind) {
  MediaFormats out;
  const auto available = available_codecs(kind);
  const auto lines = payload_lines(media);
  for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
    int pt = -1;
    // Formats that are not payload numbers, such as the "webrtc-datachannel" of a data section,
    // are skipped here.
    if (!to_int(gst_sdp_media_get_format(media, f), pt) || pt < 0 || pt > 127) continue;
    const auto found = lines.find(pt);
    // A number with neither rtpmap nor fmtp cannot be matched to a codec, even if it is a static
    // payload type.
    if (found == lines.end()) continue;
    for (const auto* codec : available) {
      const bool known = std::any_of(out.payload_types.begin(), out.payload_types.end(),
                                     [&](const auto& e) { return e.first == codec; });
      // The order of the m-line decides: a codec offered at 96 and again at 98 stays at 96. The
      // break lets one number stand for one codec only.
      if (!known && carries(found->second, *codec)) {
        out.payload_types.emplace_back(codec, pt);
        break;
      }
    }
  }
  out.mid_extension_id = mid_extension_id(media);
  out.twcc_extension_id = twcc_extension_id(media);
  return out;
}

namespace {
int extension_of(const GstSDPMedia* media, std::string_view uri) {
  for (guint i = 0;; ++i) {
    const gchar* v = gst_sdp_media_get_attribute_val_n(media, "extmap", i);
    if (!v) return 0;
    // An entry for another URI, or with an id outside 1 to 14, gives 0 and the search goes on.
    if (int id = extension_id(v, uri)) return id;
  }
}
}  // namespace

int mid_extension_id(const GstSDPMedia* media) {
  return extension_of(media, kMidExtensionUri);
}
int twcc_extension_id(const GstSDPMedia* media) {
  return extension_of(media, kTwccExtensionUri);
}

const GstSDPMedia* media_with_mid(const GstSDPMessage* sdp, const std::string& mid) {
  if (!sdp) return nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const auto* m = gst_sdp_message_get_media(sdp, i);
    const gchar* v = gst_sdp_media_get_attribute_val(m, "mid");
    if (v && mid == v) return m;
  }
  return nullptr;
}

const GstSDPMedia* media_of(TransceiverState& state, const GstSDPMessage* sdp) {
  if (!sdp) return nullptr;
  const std::string mid = state.mid();
  // A transceiver with a media id is looked up by it alone; if the description lacks that id the
  // result is null, not a guess by index.
  if (!mid.empty()) return media_with_mid(sdp, mid);
  guint mline = G_MAXUINT;
  g_object_get(state.gst, "mlineindex", &mline, nullptr);
  {
    std::lock_guard lock(state.mu);
    // An index placed by the bridge wins over the one the stack reports. If neither is set,
    // G_MAXUINT stays and fails the bounds check below.
    if (state.pending_mline >= 0) mline = static_cast<guint>(state.pending_mline);
  }
  return mline < gst_sdp_message_medias_len(sdp) ? gst_sdp_message_get_media(sdp, mline) : nullptr;
}

// The answer may be on either side, depending on who offered, so both are tried. The returned
// message belongs to reads.
const GstSDPMessage* current_answer(DescriptionReads& reads) {
  for (const char* property : {"current-local-description", "current-remote-description"}) {
    const auto type = reads.type(property);
    if (type == GST_WEBRTC_SDP_TYPE_ANSWER || type == GST_WEBRTC_SDP_TYPE_PRANSWER)
      return reads.get(property);
  }
  return nullptr;
}

SdpMessagePtr current_answer(const PcCore& pc) {
  for (const char* property : {"current-local-description", "current-remote-description"}) {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(pc.webrtc, property, &desc, nullptr);
    if (!desc) continue;
    GstSDPMessage* copy = nullptr;
    if (desc->type == GST_WEBRTC_SDP_TYPE_ANSWER || desc->type == GST_WEBRTC_SDP_TYPE_PRANSWER)
      gst_sdp_message_copy(desc->sdp, &copy);
    gst_webrtc_session_description_free(desc);
    if (copy) return SdpMessagePtr(copy);
  }
  return nullptr;
}

std::vector<int> mid_extension_ids(const GstSDPMessage* sdp) {
  std::vector<int> ids;
  if (!sdp) return ids;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const int id = mid_extension_id(gst_sdp_message_get_media(sdp, m));
    // An id shared by several sections is listed once, and 0, which means no extension, is left
    // out.
    if (id && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Acts only on a pending remote offer or in the stable state; in between there is no settled
// source to read. The pointers gathered below point into descriptions held by reads, which must
// outlive the call.
void map_remote_media(PcCore& pc, DescriptionReads& reads) {
  const auto signaling = reads.signaling();
  const bool offered = signaling == GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER;
  if (!offered && signaling != GST_WEBRTC_SIGNALING_STATE_STABLE) return;
  const GstSDPMessage* source = offered ? reads.get("remote-description") : current_answer(reads);
  if (!source) return;
  // Each section is found once: a search per transceiver made a
  // description's work grow with the square of its sections.
  std::map<std::string, const GstSDPMedia*, std::less<>> by_mid;
  for (guint i = 0; i < gst_sdp_message_medias_len(source); ++i) {
    const auto* m = gst_sdp_message_get_media(source, i);
    // If two sections carry the same media id, emplace keeps the first.
    if (const gchar* v = gst_sdp_media_get_attribute_val(m, "mid")) by_mid.emplace(v, m);
  }
  const GstSDPMessage* current_local = nullptr;
  const GstSDPMessage* current_remote = nullptr;
  // Needed only to see whether a transceiver was negotiated before, which matters only while an
  // offer is being answered.
  if (offered) {
    current_local = reads.get("current-local-description");
    current_remote = reads.get("current-remote-description");
  }
  for (auto& state : pc.transceiver_list()) {
    const std::string mid = state->mid();
    const GstSDPMedia* media = nullptr;
    if (!mid.empty()) {
      auto it = by_mid.find(mid);
      media = it == by_mid.end() ? nullptr : it->second;
    } else {
      media = media_of(*state, source);
    }
    if (!media) continue;
    auto formats = read_media_formats(media, state->kind);
    bool idle = false, changed = false;
    {
      std::lock_guard lock(state->mu);
      // Compared before the new values are moved in. An unchanged result spares the codec
      // preferences from being set again, except on the first mapping.
      changed = !state->remote_mapped || state->remote_payload_types != formats.payload_types ||
                state->mid_extension_id != formats.mid_extension_id ||
                state->twcc_extension_id != formats.twcc_extension_id;
      state->remote_payload_types = std::move(formats.payload_types);
      state->remote_mapped = true;
      state->mid_extension_id = formats.mid_extension_id;
      state->twcc_extension_id = formats.twcc_extension_id;
      idle = !state->sender_track;
    }
    // Nothing to send: the answer says receive-only. The stack cannot change a
    // direction once negotiated, so a track added later gets a transceiver of its own.
    if (offered && idle && !state->negotiated(current_local, current_remote))
      g_object_set(state->gst, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, nullptr);
    // Runs after the block above has released state->mu.
    if (changed) apply_codec_preferences(pc, *state);
  }
}

namespace {

// The transceiver a media line of a description we made belongs to.
struct Placed {
  std::shared_ptr<TransceiverState> state;
  std::string mid;
  guint mline = G_MAXUINT;
};

// The transceivers with their media ids and m-lines, each read once.
std::vector<Placed> placed(const std::vector<std::shared_ptr<TransceiverState>>& list) {
  std::vector<Placed> out;
  for (const auto& s : list) {
    Placed p{s, s->mid()};
    g_object_get(s->gst, "mlineindex", &p.mline, nullptr);
    out.push_back(std::move(p));
  }
  return out;
}

// Tries the planned media id in all entries first, then the id the stack reports, and the index
// only last. With an empty mid the first two passes match nothing.
std::shared_ptr<TransceiverState> state_for_media(const std::vector<Placed>& list, guint index,
                                                  const std::string& mid) {
  for (const auto& p : list) {
    std::lock_guard lock(p.state->mu);
    if (!mid.empty() && p.state->planned_mid == mid) return p.state;
  }
  for (const auto& p : list)
    if (!mid.empty() && p.mid == mid) return p.state;
  for (const auto& p : list) {
    std::lock_guard lock(p.state->mu);
    // A pending index replaces the stack's own: with pending_mline 2 and mline 0, an entry matches
    // section 2 and not section 0.
    if (p.state->pending_mline == static_cast<int>(index) ||
        (p.state->pending_mline < 0 && p.mline == index))
      return p.state;
  }
  return nullptr;
}

bool has_attribute(const GstSDPMedia* media, std::string_view key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const auto* a = gst_sdp_media_get_attribute(media, i);
    if (a->key && key == a->key) return true;
  }
  return false;
}

// Whether our own description sends on this m-line.
bool own_media_sends(const GstSDPMedia* media) {
  // A section without any direction attribute is sendrecv by the SDP rules, so only these two rule
  // out sending.
  return !has_attribute(media, "recvonly") && !has_attribute(media, "inactive");
}

// An msid identifier: 1 to 64 token characters.
bool msid_token(std::string_view id) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`{|}~";
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return g_ascii_isalnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string write_stream_ids(PcCore& pc, const std::string& text) {
  GstSDPMessage* raw = nullptr;
  // Text that does not parse is returned unchanged.
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK) return text;
  SdpMessagePtr sdp(raw);
  const auto list = placed(pc.transceiver_list());
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp.get()); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp.get(), i));
    const gchar* kind = gst_sdp_media_get_media(media);
    if (!kind || (std::string_view(kind) != "audio" && std::string_view(kind) != "video")) continue;
    // The stack's own per-SSRC msid names a stream of its making; ours replaces it.
    for (guint j = gst_sdp_media_attributes_len(media); j-- > 0;) {
      // The loop runs from the last attribute to the first, so a removal does not shift those
      // still to be visited.
      const auto* a = gst_sdp_media_get_attribute(media, j);
      const std::string_view key = a->key ? a->key : "";
      const std::string_view value = a->value ? a->value : "";
      // Matches values such as "1234 msid:stream track"; other ssrc attributes, such as cname,
      // stay. This happens before the checks below, so sections that do not send lose their old
      // msid too.
      if (key == "msid" || (key == "ssrc" && value.find(" msid:") != std::string_view::npos))
        gst_sdp_media_remove_attribute(media, j);
    }
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    auto state = state_for_media(list, i, mid ? mid : "");
    if (!state || !own_media_sends(media)) continue;
    std::vector<std::string> ids;
    std::string track_id;
    {
      // The ids are copied under the lock, and the SDP is edited after it is released.
      std::lock_guard lock(state->mu);
      if (!state->sender_track || !sends(state->direction)) continue;
      ids = state->stream_ids;
      track_id = state->sender_track->id();
    }
    // An id with a space or line break would corrupt the attribute, so a bad track id leaves the
    // section without msid, while a bad stream id is only dropped.
    if (!msid_token(track_id)) continue;
    std::erase_if(ids, [](const std::string& id) { return !msid_token(id); });
    // "-" is the msid form for a track in no stream. For track "t1", the ids "cam" and "a b" give
    // "cam t1", and no ids give "- t1".
    if (ids.empty()) ids.push_back("-");
    for (const auto& id : ids)
      gst_sdp_media_add_attribute(media, "msid", (id + " " + track_id).c_str());
  }
  GCharPtr out(gst_sdp_message_as_text(sdp.get()));
  return out ? std::string(out.get()) : text;
}

}  // namespace rtc_bridge::impl
